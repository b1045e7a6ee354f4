// Linked into ThreadSanitizer builds only. Debian's gRPC (with its upb),
// abseil and protobuf are not instrumented, so their own synchronisation is
// invisible and every buffer they hand over looks raced. Reports inside them are dropped; races
// in our code (command id, pipe, stub use across threads) stay reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgpr.so\n"
         "race:libgrpc++.so\n"
         "race:libupb.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n";
}
