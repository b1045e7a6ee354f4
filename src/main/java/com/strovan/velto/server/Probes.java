package com.strovan.velto.server;

import io.grpc.Context;
import io.grpc.Contexts;
import io.grpc.Metadata;
import io.grpc.ServerCall;
import io.grpc.ServerCallHandler;
import io.grpc.ServerInterceptor;

/**
 * Calls that only look at the server, such as the Ping of the launcher's list of servers, carry
 * the header "velto-probe". They are answered like any other, but they are no activity: looking
 * at the user's servers must not keep any of them from going idle.
 */
final class Probes implements ServerInterceptor {
  static final Metadata.Key<String> HEADER =
      Metadata.Key.of("velto-probe", Metadata.ASCII_STRING_MARSHALLER);
  private static final Context.Key<Boolean> PROBE = Context.key("velto-probe");

  @Override
  public <ReqT, RespT> ServerCall.Listener<ReqT> interceptCall(
      ServerCall<ReqT, RespT> call, Metadata headers, ServerCallHandler<ReqT, RespT> next) {
    if (!headers.containsKey(HEADER)) {
      return next.startCall(call, headers);
    }
    return Contexts.interceptCall(
        Context.current().withValue(PROBE, true), call, headers, next);
  }

  /** Whether the call this thread handles is a probe. */
  static boolean current() {
    return Boolean.TRUE.equals(PROBE.get());
  }
}
