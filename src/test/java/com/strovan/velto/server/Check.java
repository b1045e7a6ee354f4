package com.strovan.velto.server;

import java.util.Objects;

/** Assertions for the server's tests. */
final class Check {
  private Check() {}

  static void isTrue(boolean condition, String what) {
    if (!condition) {
      throw new AssertionError(what);
    }
  }

  static void equal(Object expected, Object actual, String what) {
    if (!Objects.equals(expected, actual)) {
      throw new AssertionError(what + ": expected <" + expected + "> but was <" + actual + ">");
    }
  }

  static void contains(String haystack, String needle, String what) {
    if (haystack == null || !haystack.contains(needle)) {
      throw new AssertionError(what + ": <" + haystack + "> does not contain <" + needle + ">");
    }
  }
}
