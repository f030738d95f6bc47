// The Windows notifier: ReadDirectoryChangesW on the watched folder (with its subtree when
// recursive), read with overlapped I/O by one thread that also waits for the stop request.
// Where the folder cannot be watched that way (some network shares refuse it) the polling
// notifier serves instead.
#include "vesk/platform/windows_util.h"

#include <thread>
#include <vector>

#include "vesk/base/logging.h"
#include "vesk/platform/notifier.h"
#include "vesk/platform/walk.h"

namespace vesk::platform {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

uint32_t OpsOf(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:  // a file moved in under this name is new here
      return kCreate;
    case FILE_ACTION_REMOVED:
      return kRemove;
    case FILE_ACTION_MODIFIED:
      return kWrite;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return kRename;
    default:
      return 0;
  }
}

class DirectoryChangesNotifier : public Notifier {
 public:
  // `dir` is open for listing with overlapped I/O; `stop` and `ready` are manual-reset events.
  DirectoryChangesNotifier(std::string root, const WatchOptions& options, EventQueue& queue, win::Handle dir,
                           win::Handle stop, win::Handle ready)
      : root_(std::move(root)),
        recursive_(options.recursive),
        queue_(queue),
        dir_(std::move(dir)),
        stop_(std::move(stop)),
        ready_(std::move(ready)),
        buffer_(64 * 1024 / sizeof(DWORD)) {
    if (!root_.empty() && !IsSeparator(root_.back())) root_ += '\\';
    thread_ = std::thread([this] { Loop(); });
  }

  ~DirectoryChangesNotifier() override {
    ::SetEvent(stop_.get());
    thread_.join();
  }

  const char* Kind() const override { return "ReadDirectoryChangesW"; }

  // Starts the first read; false with the system's code in `error` when the folder refuses it.
  static bool Arm(HANDLE dir, bool recursive, void* buffer, DWORD size, OVERLAPPED* at, DWORD* error) {
    if (::ReadDirectoryChangesW(dir, buffer, size, recursive ? TRUE : FALSE, kFilter, nullptr, at, nullptr))
      return true;
    *error = ::GetLastError();
    return false;
  }

 private:
  static bool IsSeparator(char c) { return c == '\\' || c == '/'; }

  void Loop() {
    OVERLAPPED at{};
    at.hEvent = ready_.get();
    const DWORD size = static_cast<DWORD>(buffer_.size() * sizeof(DWORD));
    HANDLE waits[2] = {stop_.get(), ready_.get()};
    while (true) {
      ::ResetEvent(ready_.get());
      DWORD error = 0;
      if (!Arm(dir_.get(), recursive_, buffer_.data(), size, &at, &error)) {
        VLOG_ERROR("ReadDirectoryChangesW on %s: %s", root_, win::SystemMessage(error));
        return;
      }
      DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0 + 1) {
        ::CancelIoEx(dir_.get(), &at);
        DWORD ignored = 0;
        ::GetOverlappedResult(dir_.get(), &at, &ignored, TRUE);
        return;
      }
      DWORD got = 0;
      if (!::GetOverlappedResult(dir_.get(), &at, &got, FALSE)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_NOTIFY_ENUM_DIR) {
          queue_.NoteKernelOverflow();
          continue;
        }
        VLOG_ERROR("ReadDirectoryChangesW on %s: %s", root_, win::SystemMessage(code));
        return;
      }
      if (got == 0) {  // the system's buffer overflowed: the changes are lost
        queue_.NoteKernelOverflow();
        continue;
      }
      Deliver(got);
    }
  }

  void Deliver(DWORD got) {
    const char* p = reinterpret_cast<const char*>(buffer_.data());
    const char* end = p + got;
    while (p < end) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p);
      uint32_t ops = OpsOf(info->Action);
      if (ops != 0) {
        std::string name = win::Narrow(info->FileName, info->FileNameLength / sizeof(wchar_t));
        queue_.Push(FsEvent{root_ + name, ops});
      }
      if (info->NextEntryOffset == 0) break;
      p += info->NextEntryOffset;
    }
  }

  std::string root_;
  const bool recursive_;
  EventQueue& queue_;
  win::Handle dir_;
  win::Handle stop_;
  win::Handle ready_;
  std::vector<DWORD> buffer_;  // DWORD-aligned, as the system requires
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Notifier>> Watch(const std::string& root, const WatchOptions& options, EventQueue& queue) {
  if (Error err = CheckWatchRoot(root); !err.ok()) return err;
  win::Handle dir(::CreateFileW(win::Widen(root).c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!dir.valid()) return win::SystemError("open " + root, ::GetLastError());
  win::Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  win::Handle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.valid() || !ready.valid()) return win::SystemError("CreateEvent", ::GetLastError());

  // Probe once: a folder that cannot report its changes is watched by polling instead.
  {
    std::vector<DWORD> probe(64);
    OVERLAPPED at{};
    at.hEvent = ready.get();
    DWORD error = 0;
    if (!DirectoryChangesNotifier::Arm(dir.get(), options.recursive, probe.data(),
                                       static_cast<DWORD>(probe.size() * sizeof(DWORD)), &at, &error)) {
      VLOG_INFO("%s cannot report its changes (%s), watching it by polling", root, win::SystemMessage(error));
      return WatchByPolling(root, options, queue);
    }
    ::CancelIoEx(dir.get(), &at);
    DWORD ignored = 0;
    ::GetOverlappedResult(dir.get(), &at, &ignored, TRUE);
  }

  if (options.announce_existing) {
    WalkTree(root, [&](const std::string& path, const struct stat* st) {
      if (!st || path == root) return WalkAction::Continue;
      queue.Push(FsEvent{path, kCreate});
      return S_ISDIR(st->st_mode) && !options.recursive ? WalkAction::SkipDir : WalkAction::Continue;
    });
  }
  return std::unique_ptr<Notifier>(std::make_unique<DirectoryChangesNotifier>(root, options, queue, std::move(dir),
                                                                              std::move(stop), std::move(ready)));
}

}  // namespace vesk::platform
