package com.strovan.velto.server;

/** Where a command's output goes: the launcher's stream, or the batch JVM's own descriptors. */
interface CommandOutput {
  /**
   * Writes bytes to the client's standard output. Blocks while the client cannot take more, so
   * that a fast command cannot fill the server's memory.
   *
   * @return false once the output can no longer be delivered; the command should stop then
   */
  boolean out(byte[] data, int offset, int length);

  /** Like {@link #out}, for standard error. */
  boolean err(byte[] data, int offset, int length);
}
