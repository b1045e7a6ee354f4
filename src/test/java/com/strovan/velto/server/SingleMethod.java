package com.strovan.velto.server;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import org.junit.runner.Description;
import org.junit.runner.FilterFactory;
import org.junit.runner.FilterFactoryParams;
import org.junit.runner.Request;
import org.junit.runner.manipulation.Filter;

/**
 * Lets CTest run each test method of the server on its own, in a JVM of its own: the build lists
 * the methods with main, and each CTest test runs JUnitCore with
 * "--filter=com.strovan.velto.server.SingleMethod=METHOD CLASS".
 */
public final class SingleMethod implements FilterFactory {
  @Override
  public Filter createFilter(FilterFactoryParams params) {
    String method = params.getArgs();
    return new Filter() {
      @Override
      public boolean shouldRun(Description description) {
        return description.isSuite() || method.equals(description.getMethodName());
      }

      @Override
      public String describe() {
        return "method " + method;
      }
    };
  }

  /**
   * Usage: SingleMethod OUTPUT CLASS...; writes "CLASS METHOD" to OUTPUT for every test of the
   * classes as JUnit sees them, so that a class JUnit cannot run shows up as a failing test.
   */
  public static void main(String[] args) throws Exception {
    List<String> lines = new ArrayList<>();
    for (int i = 1; i < args.length; i++) {
      Description tests = Request.aClass(Class.forName(args[i])).getRunner().getDescription();
      for (Description test : tests.getChildren()) {
        lines.add(args[i] + " " + test.getMethodName());
      }
    }
    Files.write(Paths.get(args[0]), lines, StandardCharsets.UTF_8);
  }
}
