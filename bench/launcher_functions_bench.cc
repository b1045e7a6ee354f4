// The launcher's per-run archive and install-base work, on the real
// functions, for archives of growing size and entry count.
//
// VELTO_BENCH_DATA names a directory made by run.sh holding
//   scan-<label>.zip   archives for the scan (GetInstallBase)
//   verify-<N>.zip     archives whose install base is verified (ExtractData)
// Install bases for the verify archives are unpacked, once, below
// VELTO_BENCH_DATA/install.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/main/cpp/base_directories.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/install_base.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/workspace_layout.h"

namespace {

// Returns bare file names, sorted because readdir gives them in no set order; this keeps the
// benchmarks registered in the same order on each run. A directory that cannot be opened yields an
// empty list, so nothing is registered for that prefix.
std::vector<std::string> ListMatching(const std::string& dir,
                                      const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The length test comes before the suffix test because name.size() - 4 is unsigned and would
    // wrap for a shorter name.
    if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".zip") == 0) {
      names.push_back(name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Expects a name that ListMatching returned for the same prefix. "verify-1000.zip" has 15
// characters; less 7 for "verify-" and 4 for ".zip" leaves the 4 of "1000".
std::string Label(const std::string& name, const std::string& prefix) {
  return name.substr(prefix.size(), name.size() - prefix.size() - 4);
}

// Fills the entry list and the key the way every run does.
void ScanArchive(const std::string& archive) {
  // GetInstallBase appends to this list and checks the key only for being empty. Without both
  // resets the list would grow with each iteration, and a key left from the previous archive would
  // pass for this one's.
  tamso::globals->extracted_binaries.clear();
  tamso::globals->install_md5.clear();
  // The root is only joined to the key to form a path, so it need not exist.
  std::string base = tamso::GetInstallBase("/nonexistent-root", archive);
  benchmark::DoNotOptimize(base);
}

// The count covers the whole process since its start, so callers take the difference of two
// readings.
long MinorFaults() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

void BM_ArchiveScan(benchmark::State& state, std::string archive) {
  const long faults = MinorFaults();
  for (auto _ : state) ScanArchive(archive);
  // kAvgIterations divides the difference by the iteration count: 5000 faults over 1000 iterations
  // are reported as 5.
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(MinorFaults() - faults),
                         benchmark::Counter::kAvgIterations);
  struct stat st;
  stat(archive.c_str(), &st);
  // Each scan starts from an empty list, so this is the entry count of one archive and not a sum
  // over iterations.
  state.counters["entries"] =
      static_cast<double>(tamso::globals->extracted_binaries.size());
  state.counters["MiB"] = static_cast<double>(st.st_size) / (1 << 20);
}

void BM_VerifyInstallBase(benchmark::State& state, std::string archive,
                          std::string install_base) {
  // Runs outside the timed loop; the verification needs the entry list and key that it leaves in
  // globals.
  ScanArchive(archive);
  tamso::globals->options->install_base = install_base;
  struct stat st;
  // The library may call this function several times while it settles on an iteration count.
  // Unpacking only when the directory is absent keeps that to one extraction, and later runs of
  // the program reuse the result.
  if (stat(install_base.c_str(), &st) != 0) {
    mkdir(install_base.c_str(), 0755);
    tamso::ActuallyExtractData(archive,
                               tamso::GetEmbeddedBinariesRoot(install_base));
  }
  for (auto _ : state) tamso::ExtractData(archive);
  const size_t files = tamso::globals->extracted_binaries.size();
  state.counters["files"] = static_cast<double>(files);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
}

// Not the launcher's code: the check as it could be done, for comparison.
// One fstatat per entry relative to the embedded-binaries directory (no
// repeated walk of the long path, no separate directory, access and mtime
// calls), plus faccessat when with_access is set.
void BM_VerifyProposal(benchmark::State& state, std::string archive,
                       std::string install_base, bool with_access) {
  // Nothing is unpacked here: the directory comes from BM_VerifyInstallBase, which main registers
  // first for the same label. If that one is filtered out and the directory does not exist yet,
  // the open below fails and the benchmark is skipped.
  ScanArchive(archive);
  const std::string root = tamso::GetEmbeddedBinariesRoot(install_base);
  const time_t threshold = time(nullptr) + 5L * 365 * 24 * 3600;
  for (auto _ : state) {
    // Opened inside the loop so that its cost is part of the measured check. O_PATH is enough for
    // a descriptor that serves only as the base of the *at calls.
    int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      state.SkipWithError("cannot open the install base");
      return;
    }
    for (const std::string& name : tamso::globals->extracted_binaries) {
      struct stat st;
      if (fstatat(dir, name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) {
        continue;
      }
      // The break leaves just the inner loop, so the descriptor is still closed below.
      if (with_access && faccessat(dir, name.c_str(), R_OK, 0) != 0) break;
      benchmark::DoNotOptimize(st.st_mtime > threshold);
    }
    close(dir);
  }
  const size_t files = tamso::globals->extracted_binaries.size();
  state.counters["files"] = static_cast<double>(files);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
}

}  // namespace

int main(int argc, char** argv) {
  const char* data = getenv("VELTO_BENCH_DATA");
  if (data == nullptr) {
    fprintf(stderr, "set VELTO_BENCH_DATA to the directory made by run.sh\n");
    return 2;
  }
  const std::string dir = data;
  static tamso::WorkspaceLayout layout;
  static tamso::StartupOptions options(&layout);
  // The benchmark bodies read globals and its options, so both are set before anything runs. The
  // options and their layout are static and outlive all the runs.
  tamso::globals = new tamso::GlobalVariables(nullptr);
  tamso::globals->options = &options;

  for (const std::string& name : ListMatching(dir, "scan-")) {
    benchmark::RegisterBenchmark(
        ("ArchiveScan/" + Label(name, "scan-")).c_str(), BM_ArchiveScan,
        dir + "/" + name)
        ->Unit(benchmark::kMicrosecond);
  }
  // BM_VerifyInstallBase makes only the last path component, so the parent must be there first. On
  // a repeated run this call fails with EEXIST, which does no harm.
  mkdir((dir + "/install").c_str(), 0755);
  for (const std::string& name : ListMatching(dir, "verify-")) {
    const std::string label = Label(name, "verify-");
    benchmark::RegisterBenchmark(("VerifyInstallBase/" + label).c_str(),
                                 BM_VerifyInstallBase, dir + "/" + name,
                                 dir + "/install/" + label)
        ->Unit(benchmark::kMicrosecond);
    // Shares the install directory of the benchmark registered just above, so the two time the
    // same files.
    benchmark::RegisterBenchmark(("VerifyProposalStat/" + label).c_str(),
                                 BM_VerifyProposal, dir + "/" + name,
                                 dir + "/install/" + label, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("VerifyProposalStatAccess/" + label).c_str(),
                                 BM_VerifyProposal, dir + "/" + name,
                                 dir + "/install/" + label, true)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
