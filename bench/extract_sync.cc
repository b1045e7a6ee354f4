// How to make an extraction durable before its rename: one syncfs of the
// file system against an fsync per file and directory, one after the other
// or all at once (kernel AIO), with and without the files' writeback
// started as each is written, on the files of a real install data or a
// synthetic tree and, if asked, with unrelated dirty data written just
// before (what a build or a download beside velto leaves in the page cache).
//
//   extract_sync SOURCE_DIR WORK_DIR ROUNDS DIRTY_MIB [VARIANT...]
//
// SOURCE_DIR holds the files to write (for example `unzip -d` of a packaged
// velto); WORK_DIR must be on the file system under test. Each round runs
// every variant once, in a shuffled order, each after a sync and, with
// DIRTY_MIB > 0, after writing that much to another file without syncing
// it. Prints each variant's median and its per-round ratio to syncfs.
// VARIANTs (numbers, in the order printed) pick some; syncfs always runs.

#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

struct File {
  std::string name;
  std::string data;
};

void Load(const std::string& root, const std::string& rel,
          std::vector<File>* out) {
  DIR* d = opendir((root + "/" + rel).c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Load(root, r, out);
      continue;
    }
    File f{r, std::string(st.st_size, '\0')};
    const int fd = open((root + "/" + r).c_str(), O_RDONLY);
    size_t got = 0;
    while (fd >= 0 && got < f.data.size()) {
      const ssize_t k = read(fd, &f.data[got], f.data.size() - got);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    if (fd >= 0) close(fd);
    out->push_back(f);
  }
  closedir(d);
}

double NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void MakeDirs(const std::string& p) {
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') mkdir(p.substr(0, i).c_str(), 0777);
  }
}

void Fsync(const std::string& p) {
  const int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0 || fsync(fd) != 0) {
    perror(p.c_str());
    exit(1);
  }
  close(fd);
}

// fsyncs every path at once: the kernel runs AIO fsyncs side by side, so
// that their journal commits and device flushes are shared.
void FsyncConcurrently(const std::vector<std::string>& paths) {
  aio_context_t ctx = 0;
  const size_t kInFlight = 128;
  if (syscall(SYS_io_setup, kInFlight, &ctx) != 0) {
    perror("io_setup");
    exit(1);
  }
  for (size_t start = 0; start < paths.size(); start += kInFlight) {
    const size_t n = std::min(kInFlight, paths.size() - start);
    std::vector<iocb> cbs(n);
    std::vector<iocb*> ptrs(n);
    for (size_t i = 0; i < n; ++i) {
      const int fd = open(paths[start + i].c_str(), O_RDONLY);
      if (fd < 0) {
        perror(paths[start + i].c_str());
        exit(1);
      }
      memset(&cbs[i], 0, sizeof(cbs[i]));
      cbs[i].aio_fildes = static_cast<uint32_t>(fd);
      cbs[i].aio_lio_opcode = IOCB_CMD_FSYNC;
      ptrs[i] = &cbs[i];
    }
    if (syscall(SYS_io_submit, ctx, static_cast<long>(n), ptrs.data()) !=
        static_cast<long>(n)) {
      perror("io_submit");
      exit(1);
    }
    std::vector<io_event> events(n);
    for (size_t got = 0; got < n;) {
      const long k =
          syscall(SYS_io_getevents, ctx, 1, n - got, &events[got], nullptr);
      if (k <= 0) {
        perror("io_getevents");
        exit(1);
      }
      got += static_cast<size_t>(k);
    }
    for (size_t i = 0; i < n; ++i) {
      if (events[i].res != 0) {
        fprintf(stderr, "fsync failed: %lld\n",
                static_cast<long long>(events[i].res));
        exit(1);
      }
      close(static_cast<int>(cbs[i].aio_fildes));
    }
  }
  syscall(SYS_io_destroy, ctx);
}

enum Variant {
  SYNCFS,
  FSYNC_EACH,
  WRITEBACK_THEN_FSYNC_EACH,
  WRITEBACK_THEN_SYNCFS,
  WRITEBACK_THEN_FSYNC_AT_ONCE,
  VARIANTS
};
const char* const kNames[] = {"syncfs", "fsync per file and directory",
                              "writeback started, then fsync each",
                              "writeback started, then syncfs",
                              "writeback started, then fsync all at once"};

// Writes, stamps ten years ahead and makes durable, as the launcher does.
double Extract(const std::vector<File>& files, const std::string& dst,
               Variant variant) {
  const double start = NowMs();
  std::vector<std::string> paths;
  std::set<std::string> dirs;
  timespec future[2];
  clock_gettime(CLOCK_REALTIME, &future[0]);
  future[0].tv_sec += 10L * 365 * 24 * 3600;
  future[1] = future[0];
  for (const File& f : files) {
    const std::string p = dst + "/" + f.name;
    const std::string dir = p.substr(0, p.rfind('/'));
    if (dirs.count(dir) == 0) {
      MakeDirs(dir);
      for (std::string d = dir; d.size() > dst.size();
           d = d.substr(0, d.rfind('/'))) {
        dirs.insert(d);
      }
    }
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    for (size_t done = 0; fd >= 0 && done < f.data.size();) {
      const ssize_t k = write(fd, f.data.data() + done, f.data.size() - done);
      if (k <= 0) {
        perror(p.c_str());
        exit(1);
      }
      done += static_cast<size_t>(k);
    }
    if (fd >= 0) close(fd);
    if (variant != SYNCFS && variant != FSYNC_EACH) {
      fd = open(p.c_str(), O_RDONLY);
      sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      close(fd);
    }
    paths.push_back(p);
  }
  for (const std::string& p : paths) utimensat(AT_FDCWD, p.c_str(), future, 0);
  if (variant == SYNCFS || variant == WRITEBACK_THEN_SYNCFS) {
    const int fd = open(dst.c_str(), O_RDONLY);
    syncfs(fd);
    close(fd);
  } else if (variant == WRITEBACK_THEN_FSYNC_AT_ONCE) {
    std::vector<std::string> all = paths;
    all.insert(all.end(), dirs.begin(), dirs.end());
    all.push_back(dst);
    all.push_back(dst.substr(0, dst.rfind('/')));
    FsyncConcurrently(all);
  } else {
    for (const std::string& p : paths) Fsync(p);
    for (const std::string& d : dirs) Fsync(d);
    Fsync(dst);
    Fsync(dst.substr(0, dst.rfind('/')));
  }
  return NowMs() - start;
}

void Dirty(const std::string& path, size_t mib) {
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string block(1 << 20, 'd');
  for (size_t i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    if (write(fd, block.data(), block.size()) !=
        static_cast<ssize_t>(block.size())) {
      perror(path.c_str());
      exit(1);
    }
  }
  close(fd);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr,
            "usage: %s SOURCE_DIR WORK_DIR ROUNDS DIRTY_MIB [VARIANT...]\n",
            argv[0]);
    return 2;
  }
  const std::string src = argv[1];
  const std::string work = argv[2];
  const int rounds = atoi(argv[3]);
  const size_t dirty_mib = static_cast<size_t>(atoi(argv[4]));
  std::vector<File> files;
  Load(src, "", &files);
  if (files.empty() || rounds < 1) {
    fprintf(stderr, "nothing to write\n");
    return 2;
  }
  std::vector<int> chosen = {SYNCFS};
  for (int i = 5; i < argc; ++i) {
    const int v = atoi(argv[i]);
    if (v > SYNCFS && v < VARIANTS) chosen.push_back(v);
  }
  if (argc == 5) {
    for (int v = SYNCFS + 1; v < VARIANTS; ++v) chosen.push_back(v);
  }
  MakeDirs(work);
  std::vector<double> times[VARIANTS];
  std::mt19937 shuffle(42);
  for (int r = 0; r < rounds; ++r) {
    std::vector<int> order = chosen;
    std::shuffle(order.begin(), order.end(), shuffle);
    for (int v : order) {
      const std::string copy = work + "/copy" + std::to_string(v);
      if (system(("rm -rf '" + copy + "'").c_str()) != 0) return 1;
      unlink((work + "/dirty").c_str());
      sync();
      if (dirty_mib > 0) Dirty(work + "/dirty", dirty_mib);
      times[v].push_back(Extract(files, copy + "/_embedded_binaries",
                                 static_cast<Variant>(v)));
    }
  }
  unlink((work + "/dirty").c_str());
  printf("%zu files, %d rounds, %zu MiB of other dirty data\n", files.size(),
         rounds, dirty_mib);
  for (int v : chosen) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      ratios.push_back(times[v][r] / times[SYNCFS][r]);
    }
    std::sort(ratios.begin(), ratios.end());
    printf("  %-42s median %7.1f ms, per round / syncfs %.2f (%.2f-%.2f)\n",
           kNames[v], Median(times[v]), Median(ratios), ratios.front(),
           ratios.back());
  }
  return 0;
}
