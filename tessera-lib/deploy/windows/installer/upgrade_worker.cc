/*
 * Runs an upgrade in a temporary worker service, started from a copy of the installer in a new
 * directory, and brings its log and outcome back through files in that directory. On the caller's
 * side, UpgradeCommand prepares the directory, StartUpgradeService registers and starts the
 * service, WaitUpgradeWorker follows the log until it stops, and ReadUpgradeResult gives the
 * verdict. On the worker's side, RunUpgradeService derives the directory from its executable and
 * RecordUpgradeResult writes the log, then the result. An empty result means success, other text
 * is the error message. Caller and worker each hold a lock file there, which keeps
 * CleanUpgradeWorkers away from a directory in use.
 */
#include "deploy/windows/installer/upgrade_worker.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <streambuf>

#include "basis/file/safe_file_rotate.h"
#include "basis/filepath/filepath.h"
#include "deploy/windows/installer/service.h"
#include "deploy/windows/installer/transaction.h"
#include "kit/chan.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/tasks.h"
#include "platform/osenv/error.h"
#include "platform/spawn.h"

namespace installer {
namespace {

std::string InDir(const std::string& dir, const char* name) {
  return filepath::Join(filepath::kHostFlavor, {dir, name});
}

// Writes straight through to a file (nothing is held back, so a reader of
// the file sees each piece as soon as it is written); keeps the first
// error.
class FileBuf final : public std::streambuf {
 public:
  // The file is borrowed and must outlive the buffer.
  explicit FileBuf(osenv::WritableFile& file) : file_(file) {}
  const kit::Error& error() const { return err_; }

 protected:
  // Reports all bytes as taken even after a failed write, so the stream stays good and the upgrade
  // is not disturbed by a log that cannot be written. Later pieces are dropped, and the failure is
  // seen only by asking error().
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!err_) err_ = file_.Append(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
  // The buffer has no put area, so single characters arrive here and are passed on at once. An eof
  // argument carries no character; not_eof answers it with a value that means success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  osenv::WritableFile& file_;
  kit::Error err_;
};

// Copies the file from `offset` to its current end into `out`; the number
// of bytes copied.
kit::Result<uint64_t> CopyFrom(osenv::ReadableFile& file, uint64_t offset, std::ostream& out) {
  // Reads until a read returns nothing, so bytes appended meanwhile are included. With offset 100
  // and 70,000 bytes after it, full reads give 65,536 and then 4,464, and the result is 70,000.
  char buf[64 * 1024];
  uint64_t copied = 0;
  for (;;) {
    kit::Result<size_t> n = file.ReadAt(offset + copied, buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    out.write(buf, static_cast<std::streamsize>(*n));
    copied += *n;
  }
  out.flush();
  if (!out) return kit::Error::New("copy upgrade worker log: output failed");
  return copied;
}

// Removes one worker directory, but only after a recorded success. A directory in use, one without
// a result and one with a failure are left in place, and none of these counts as an error.
kit::Error CleanUpgradeWorker(osenv::Env& env, const std::string& dir) {
  auto path = [&dir](const char* name) { return InDir(dir, name); };
  std::vector<std::unique_ptr<osenv::FileLock>> locks;  // let go on every way out
  for (const char* name : {kCallerLock, kWorkerLock}) {
    kit::Result<std::unique_ptr<osenv::FileLock>> lock = env.LockFile(path(name));
    // A busy lock means that a caller or a worker still uses the directory.
    if (!lock) return kit::IsKind(lock.error(), kit::ErrorKind::kBusy) ? kit::Error() : lock.error();
    locks.push_back(std::move(*lock));
  }
  kit::Result<std::string> result = osenv::ReadFileToString(env, path(kWorkerResult));
  if (!result) return osenv::IsNotExist(result.error()) ? kit::Error() : result.error();
  if (!result->empty()) return {};  // a failed run's evidence
  // The program goes first, while the result is still there: if it cannot be removed, a later run
  // finds the same empty result and tries again. It may be missing already when an earlier attempt
  // stopped after this step.
  if (kit::Error err = env.RemoveFile(path(kInstallerProgram)); err && !osenv::IsNotExist(err)) return err;
  // The lock files lie inside the directory that is removed next, so they are let go first.
  locks.clear();
  return RemoveAll(env, dir);
}

}  // namespace

// Prepares the worker without starting it. The caller owns the returned directory from then on; on
// a failure after its creation it is removed here.
kit::Result<UpgradeWorker> UpgradeCommand(osenv::Env& env, const std::string& installer, const std::string& home,
                                          const std::vector<std::string>& args) {
  if (!filepath::IsAbs(filepath::kHostFlavor, home)) return kit::Errorf("upgrade home must be absolute");
  auto dir = CreateUniqueDir(env, home, kUpgradeWorkerPrefix);
  if (!dir.ok()) return dir.error();
  UpgradeWorker w;
  w.dir = *dir;
  w.command.path = filepath::Join(filepath::kHostFlavor, {w.dir, kInstallerProgram});
  // The directory is protected before the program is copied into it. Each step runs only if the
  // one before succeeded, and either failure ends in the same removal.
  kit::Error err = ProtectDirectory(env, w.dir);
  if (!err) err = CopyFile(env, installer, w.command.path, 0700);
  if (err) return kit::Join({err, RemoveAll(env, w.dir)});
  // The first argument repeats the program path, by the usual convention; StartUpgradeService
  // relies on this and skips it.
  w.command.args = {w.command.path, "run-upgrade"};
  w.command.args.insert(w.command.args.end(), args.begin(), args.end());
  return w;
}

kit::Error CleanUpgradeWorkers(osenv::Env& env, const std::string& home) {
  kit::Result<std::vector<osenv::DirEntry>> entries = env.ListDir(home);
  if (!entries) return entries.error();
  // Sorting fixes the order in which directories are handled and errors are joined.
  std::sort(entries->begin(), entries->end(),
            [](const osenv::DirEntry& a, const osenv::DirEntry& b) { return a.name < b.name; });
  std::vector<kit::Error> errs;
  for (const osenv::DirEntry& e : *entries) {
    if (!e.name.starts_with(kUpgradeWorkerPrefix)) continue;
    const std::string dir = filepath::Join(filepath::kHostFlavor, {home, e.name});
    // Lstat does not follow links, so a link that carries the prefix is not taken for a directory
    // and is skipped. An entry that vanished since the listing is no error.
    kit::Result<osenv::FileInfo> info = env.Lstat(dir);
    if (!info) {
      if (!osenv::IsNotExist(info.error())) errs.push_back(info.error());
      continue;
    }
    if (!info->IsDir()) continue;
    if (kit::Error err = CleanUpgradeWorker(env, dir)) errs.push_back(err);
  }
  return kit::Join(errs);
}

// Runs the operation and turns its outcome into the files the caller reads. When the lock or the
// log cannot be had, it returns before the operation starts and writes no result.
kit::Error RecordUpgradeResult(osenv::Env& env, const std::string& dir, const WorkerOperation& operation) {
  kit::Result<std::unique_ptr<osenv::FileLock>> lock = env.LockFile(InDir(dir, kWorkerLock));
  if (!lock) {
    if (kit::IsKind(lock.error(), kit::ErrorKind::kBusy)) return kit::Error::New("upgrade worker is already running");
    return lock.error();
  }
  kit::Result<std::unique_ptr<osenv::WritableFile>> log =
      env.NewWritableFile(InDir(dir, kWorkerLog), osenv::WriteMode::kAppend, 0600);
  if (!log) return log.error();
  FileBuf buf(**log);
  std::ostream out(&buf);
  kit::Error run = operation(out);
  out.flush();
  // A log that could not be written or closed makes the run count as failed, even if the operation
  // succeeded. The list is evaluated left to right, so the buffer's error is read before the file
  // is closed.
  run = kit::Join({run, buf.error(), (*log)->Close()});
  // The result is in place before the lock goes: a directory whose locks
  // are free always shows how its run ended.
  kit::Error written = basisfile::WriteFileAtomic(env, InDir(dir, kWorkerResult), run ? run.Message() : "",
                                                  {.perm = 0600, .temp_path = ""});
  lock->reset();
  return kit::Join({run, written});
}

// A log that cannot be read does not stop the result from being read; both errors are joined. A
// missing result is a failure, since it leaves the outcome unknown.
kit::Error ReadUpgradeResult(osenv::Env& env, const std::string& dir, std::ostream& out) {
  kit::Error log_err;
  kit::Result<std::unique_ptr<osenv::ReadableFile>> log = env.NewReadableFile(InDir(dir, kWorkerLog));
  if (!log) {
    log_err = log.error();
  } else if (kit::Result<uint64_t> copied = CopyFrom(**log, 0, out); !copied) {
    log_err = copied.error();
  }
  kit::Result<std::string> result = osenv::ReadFileToString(env, InDir(dir, kWorkerResult));
  if (!result) return kit::Join({log_err, kit::Errorf("upgrade worker exited without a result: {}", result.error())});
  // The upgrade succeeded, but a failure to copy the log is still returned.
  if (result->empty()) return log_err;
  return kit::Join({log_err, kit::Error::New(*result)});
}

// Success here means that the worker has stopped, not that its upgrade worked; the verdict comes
// from the result file and the exit codes.
kit::Error WaitUpgradeWorker(platform::ServiceManager& manager, const std::string& service, osenv::Env& env,
                             const std::string& dir, std::ostream& out, kit::Clock& clock, kit::Duration limit) {
  const kit::TimePoint deadline = clock.Now() + limit;
  const std::string log_path = InDir(dir, kWorkerLog);
  uint64_t offset = 0;
  for (;;) {
    // The status first: once it shows stopped, the copy below has every
    // line the worker wrote.
    kit::Result<platform::ServiceStatus> status = manager.Status(service);
    if (!status) return status.error();
    kit::Result<std::unique_ptr<osenv::ReadableFile>> log = env.NewReadableFile(log_path);
    if (log) {
      // Each round copies just what was added since the last. If the log has 120 bytes in one
      // round and 200 in the next, the second starts at 120 and writes 80.
      kit::Result<uint64_t> copied = CopyFrom(**log, offset, out);
      if (!copied) return copied.error();
      offset += *copied;
    } else if (!osenv::IsNotExist(log.error())) {
      return log.error();
    }
    if (status->state == platform::ServiceState::kStopped) return {};
    // Checked after the status and the copy, so even a limit of zero gives one full look.
    if (clock.Now() >= deadline) break;
    (void)kit::After(kUpgradeWorkerPoll, clock).Recv();
  }
  return kit::Errorf("timed out waiting for upgrade worker after {}", kit::FormatDuration(limit));
}

kit::Error StartUpgradeService(platform::ServiceManager& manager, const UpgradeWorker& worker, std::ostream& out,
                               const UpgradeServiceContext& ctx) {
  osenv::Env& env = ctx.env;
  const std::string& dir = worker.dir;
  kit::Result<std::unique_ptr<osenv::FileLock>> lock = env.LockFile(InDir(dir, kCallerLock));
  if (!lock) {
    if (kit::IsKind(lock.error(), kit::ErrorKind::kBusy)) return kit::Error::New("upgrade worker already has a caller");
    return lock.error();
  }
  platform::ServiceHandle handle;
  std::optional<platform::Spawned> child;
  // The service name comes from the last part of the directory's path: a directory ending in x-17
  // gives tessera-x-17, so distinct directories in one home give distinct services.
  const std::string name = "tessera-" + filepath::Split(filepath::kHostFlavor, dir).second;
  // The steps run in a lambda so that each early return still passes through the release of the
  // process, the handle and the lock below.
  kit::Error result = [&]() -> kit::Error {
    platform::ServiceConfig config;
    config.command = {worker.command.path};
    if (!worker.command.args.empty()) {
      // The program path is already in place, so the first argument is skipped; the emptiness
      // check keeps begin() + 1 valid. The worker's command is then the path, run-upgrade, the
      // upgrade's arguments, --worker-service and the name.
      config.command.insert(config.command.end(), worker.command.args.begin() + 1, worker.command.args.end());
    }
    config.command.insert(config.command.end(), {"--worker-service", name});
    config.start_type = platform::StartType::kDemand;
    config.display_name = name;
    if (kit::Error err = manager.CreateService(name, config)) return kit::Errorf("register upgrade worker: {}", err);
    // Opened before the service is deleted below: a service marked for deletion exists as long as
    // a handle is open, so its exit codes can still be read after it has stopped.
    kit::Result<platform::ServiceHandle> opened = manager.OpenHandle(name);
    if (!opened) return kit::Join({kit::Errorf("register upgrade worker: {}", opened.error()), manager.Delete(name)});
    handle = std::move(*opened);
    kit::Result<platform::Spawned> started = manager.Start(name);
    if (!started) return kit::Join({kit::Errorf("start upgrade worker: {}", started.error()), manager.Delete(name)});
    child = *started;
    // Gone once it has stopped and this caller's handle is closed.
    kit::Error marked = manager.Delete(name);
    out << "Windows upgrade worker started. Log: " << InDir(dir, kWorkerLog) << "\n" << std::flush;
    // The worker is not stopped when the wait fails, as that could cut an upgrade short. The error
    // therefore calls the result unconfirmed and names the directory to look at.
    if (kit::Error err = WaitUpgradeWorker(manager, name, env, dir, out, ctx.clock, ctx.wait_limit)) {
      return kit::Join({kit::Errorf("upgrade result is unconfirmed; worker was not stopped and may still be running: "
                                    "{}; inspect {} before retrying",
                                    err, dir),
                        marked});
    }
    std::ostringstream discard;  // the wait has copied the log
    kit::Error run = ReadUpgradeResult(env, dir, discard);
    kit::Result<platform::ServiceStatus> status = manager.Status(name);
    kit::Error query = status ? kit::Error() : status.error();
    // The exit codes are checked beside the result file. A failed upgrade ends with service code
    // 1, so its error holds both the recorded message and this line.
    if (status && (status->win32_exit_code != 0 || status->service_exit_code != 0)) {
      return kit::Join({run, query, marked,
                        kit::Errorf("upgrade worker failed: exit={} service_exit={}", status->win32_exit_code,
                                    status->service_exit_code)});
    }
    return kit::Join({run, query, marked});
  }();
  if (child && child->pidfd >= 0) {
    // A worker that has ended is reaped; one still running goes on alone.
    if (platform::Exited(child->pidfd)) (void)platform::WaitExit(child->pidfd);
    ::close(child->pidfd);
  }
  handle.Close();
  // With the last handle closed, one more look completes the deletion of
  // a worker service that has ended.
  (void)manager.Open(name);
  // Released before the directory that holds the lock file is removed.
  lock->reset();
  if (result) {
    out << "Upgrade worker evidence: " << dir << "\n" << std::flush;
    return result;
  }
  kit::Error removed = env.RemoveFile(worker.command.path);
  // With the lock free, another run's CleanUpgradeWorkers may have removed the program already,
  // which is as good as removing it here.
  if (removed && osenv::IsNotExist(removed)) removed = {};
  if (!removed) removed = RemoveAll(env, dir);
  // The upgrade itself has succeeded, so leftover files are reported but do not turn it into a
  // failure.
  if (removed) out << "Upgrade finished; worker files remain at " << dir << ": " << removed.Message() << "\n";
  out << std::flush;
  return {};
}

// Runs the upgrade on a task while this loop answers status queries. Other controls, a stop among
// them, are received and ignored, so the loop ends only with the upgrade. `err` must not be null.
platform::ServiceExit ExecuteUpgradeService(const std::function<kit::Error()>& run,
                                            kit::RecvChan<platform::ServiceControl> requests,
                                            const std::function<void(const platform::ServiceStatus&)>& report,
                                            kit::Error* err) {
  const platform::ServiceStatus running{.state = platform::ServiceState::kRunning};
  report(running);
  // Room for the one result: the run never waits for this loop.
  kit::Chan<kit::Error> result = kit::MakeChan<kit::Error>(1);
  kit::Task task = kit::Go("installer/upgrade_worker", [run, result] { (void)result.TrySend(run()); });
  std::optional<kit::Error> ended;
  bool closed = false;
  while (!ended) {
    kit::Select(kit::RecvCase(requests,
                              [&](platform::ServiceControl c, bool ok) {
                                if (!ok) {
                                  closed = true;
                                } else if (c == platform::ServiceControl::kInterrogate) {
                                  report(running);
                                }
                              }),
                kit::RecvCase(result, [&](kit::Error e, bool) { ended = std::move(e); }));
    // A closed channel is ready in each Select, so keeping it would make the loop spin until the
    // run ended.
    if (closed) requests = kit::RecvChan<platform::ServiceControl>();  // a nil case is never chosen
  }
  // The result is sent just before the task returns; joining makes sure that nothing of the run
  // outlives the objects it refers to.
  task.Join();
  *err = *ended;
  return *err ? platform::ServiceExit{.service_specific = true, .code = 1} : platform::ServiceExit{};
}

// The worker's entry point. The executable must be the copy in the worker directory, because that
// directory is where the lock, log and result are placed.
kit::Error RunUpgradeService(const std::string& name, const std::string& executable, const WorkerOperation& operation,
                             osenv::Env& env) {
  const std::string dir = filepath::Split(filepath::kHostFlavor, executable).first;
  kit::Error err;
  kit::Error runner = platform::RunServiceDispatcher(
      name,
      [&](kit::RecvChan<platform::ServiceControl> requests,
          std::function<void(const platform::ServiceStatus&)> report) {
        return ExecuteUpgradeService([&] { return RecordUpgradeResult(env, dir, operation); }, requests, report, &err);
      },
      env);
  // A dispatcher failure comes first, as the upgrade may then never have run and `err` would still
  // be empty.
  return runner ? runner : err;
}

}  // namespace installer
