package com.strovan.velto.server;

import com.google.protobuf.ByteString;
import com.strovan.velto.server.grpc.CommandProtos.RunResponse;
import io.grpc.stub.ServerCallStreamObserver;

/**
 * A command's output as the messages of its Run stream, each carrying the response cookie.
 *
 * <p>Honours the stream's flow control: a writer waits while the client is not ready for more,
 * so output is produced no faster than the launcher can print it.
 */
final class StreamOutput implements CommandOutput {
  /** Keeps every message far below the launcher's limit on message size. */
  private static final int MAX_CHUNK = 256 * 1024;

  private final ServerCallStreamObserver<RunResponse> call;
  private final String responseCookie;
  private final CommandContext context;
  private final Object lock = new Object();
  private boolean callGone; // guarded by lock
  private boolean finished; // guarded by lock

  StreamOutput(
      ServerCallStreamObserver<RunResponse> call, String responseCookie, CommandContext context) {
    this.call = call;
    this.responseCookie = responseCookie;
    this.context = context;
  }

  /** To be registered as the call's on-ready handler. */
  void onReady() {
    synchronized (lock) {
      lock.notifyAll();
    }
  }

  /** To be registered as the call's on-cancel handler: the client went away. */
  void onCancel() {
    synchronized (lock) {
      callGone = true;
      lock.notifyAll();
    }
    context.cancel();
  }

  @Override
  public boolean out(byte[] data, int offset, int length) {
    return write(true, data, offset, length);
  }

  @Override
  public boolean err(byte[] data, int offset, int length) {
    return write(false, data, offset, length);
  }

  private boolean write(boolean stdout, byte[] data, int offset, int length) {
    for (int done = 0; done < length; ) {
      int size = Math.min(MAX_CHUNK, length - done);
      ByteString bytes = ByteString.copyFrom(data, offset + done, size);
      RunResponse.Builder message = RunResponse.newBuilder().setCookie(responseCookie);
      if (stdout) {
        message.setStandardOutput(bytes);
      } else {
        message.setStandardError(bytes);
      }
      if (!send(message.build(), true)) {
        return false;
      }
      done += size;
    }
    return true;
  }

  /** Sends the first message, which names the command so that it can be cancelled. */
  boolean sendCommandId() {
    return send(
        RunResponse.newBuilder().setCookie(responseCookie).setCommandId(context.id()).build(),
        false);
  }

  /** Ends the stream with the command's exit code. */
  void finish(int exitCode) {
    synchronized (lock) {
      if (callGone || finished) {
        return;
      }
      finished = true;
      call.onNext(
          RunResponse.newBuilder()
              .setCookie(responseCookie)
              .setFinished(true)
              .setExitCode(exitCode)
              .build());
      call.onCompleted();
    }
  }

  private boolean send(RunResponse message, boolean waitForReady) {
    synchronized (lock) {
      boolean interrupted = false;
      // A cancelled command may still say goodbye, so a cancel alone does not stop the wait;
      // only a client that is gone does.
      while (waitForReady && !callGone && !finished && !call.isReady()) {
        try {
          lock.wait(100);
        } catch (InterruptedException e) {
          interrupted = true;
        }
      }
      if (interrupted) {
        Thread.currentThread().interrupt();
      }
      if (callGone || finished) {
        return false;
      }
      call.onNext(message);
      return true;
    }
  }
}
