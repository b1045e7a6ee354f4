// Linked into ThreadSanitizer builds only. Debian's gRPC (with its upb),
// abseil and protobuf are not instrumented, so their own synchronisation is
// invisible and every buffer they hand over looks raced. Reports inside them
// are dropped; races in our code (command id, pipe, stub use across threads)
// stay reported.
//
// Dropping a report is not enough: each one is found and deduplicated first,
// at a cost that grows with the reports before it, and a stream of messages
// made a new one per buffer (the launcher's main thread spent most of a
// minute there). So the interceptors these libraries call themselves (their
// memcpy, their socket reads, their locks) are bypassed: what they copy is not
// tracked at all. A library named here must match one loaded file only.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libupb.so\n"
         "called_from_lib:libprotobuf.so\n"
         "race:libgrpc.so\n"
         "race:libgpr.so\n"
         "race:libgrpc++.so\n"
         "race:libupb.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n";
}
