package com.strovan.velto.server;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Arrays;
import java.util.Comparator;

/**
 * Runs the public no-argument methods whose names start with "test" of the classes named on
 * the command line, each on a fresh instance, and exits non-zero when one fails. A class may
 * have a public "tearDown" method, run after each test whatever its outcome.
 */
public final class TestRunner {
  public static void main(String[] args) throws Exception {
    int passed = 0;
    int failed = 0;
    for (String className : args) {
      Class<?> type = Class.forName(className);
      Method[] methods = type.getMethods();
      Arrays.sort(methods, Comparator.comparing(Method::getName));
      Method tearDown = null;
      for (Method method : methods) {
        if (method.getName().equals("tearDown") && method.getParameterCount() == 0) {
          tearDown = method;
        }
      }
      for (Method method : methods) {
        if (!method.getName().startsWith("test")
            || method.getParameterCount() != 0
            || Modifier.isStatic(method.getModifiers())) {
          continue;
        }
        String name = type.getSimpleName() + "." + method.getName();
        Object instance = type.getDeclaredConstructor().newInstance();
        Throwable failure = null;
        try {
          method.invoke(instance);
        } catch (InvocationTargetException e) {
          failure = e.getCause();
        }
        if (tearDown != null) {
          try {
            tearDown.invoke(instance);
          } catch (InvocationTargetException e) {
            failure = failure != null ? failure : e.getCause();
          }
        }
        if (failure == null) {
          passed++;
          System.out.println("PASS " + name);
        } else {
          failed++;
          System.out.println("FAIL " + name + ": " + failure);
          failure.printStackTrace(System.out);
        }
      }
    }
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 && passed > 0 ? 0 : 1);
  }
}
