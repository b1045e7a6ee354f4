package com.strovan.velto.server;

import java.util.concurrent.TimeUnit;
import org.junit.rules.Timeout;

/**
 * The bound on every test of the server, set up and tear-down included. It only tells a hung test
 * from a slow one: the slowest takes about 12 s on an idle machine, and these tests start
 * real servers while CI may run them on two cores beside the sanitizer trees. A test that runs
 * into it fails with the stack of the thread it hangs in, and before CTest's own bound.
 */
final class HangTimeout {
  static final long SECONDS = 200;

  private HangTimeout() {}

  static Timeout rule() {
    return Timeout.builder()
        .withTimeout(SECONDS, TimeUnit.SECONDS)
        .withLookingForStuckThread(true)
        .build();
  }
}
