package com.strovan.velto.server;

/** The exit codes this server gives its commands, shared with the launcher's own. */
final class ExitCodes {
  static final int SUCCESS = 0;
  static final int COMMAND_LINE_ERROR = 2;
  /** A command that was cancelled by the user. */
  static final int INTERRUPTED = 8;
  static final int OOM = 33;
  static final int ENVIRONMENT_ERROR = 36;
  static final int INTERNAL_ERROR = 37;

  private ExitCodes() {}
}
