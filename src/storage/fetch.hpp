#pragma once
// Storage fetches: the portal page asks for a copy of one of its files (a backup, or a repository
// as a .tar.gz archive); the file comes through the page's own web view as an ordinary download,
// whose start and end the downloads component hands over here. Once the download has completed,
// a finishing thread puts the copy in place and only then is the fetch answered. Qt-free.
//
// A fetch is pending (waiting for its download to start), then downloading, then finishing. Two
// fetches never share a url, nor a file they write (the same kind and name share the part file
// and the unpack folder; a backup "a.part" would land on the part file of a backup "a"). The staging folder
// repos/.kova-incoming is removed once no repository fetch is pending, downloading or finishing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace kova::storage {

struct FetchRequest {
  std::string kind{};  // "repo" or "backup"
  std::string name{};
  std::string url{};
  std::optional<std::uint64_t> modified_ms{};
};

// Checks the request in order; throws CommandError "Unknown copy.", "Not a file name." or "Only
// kova's own files." (the url must begin "https://" + portal_domain + "/").
FetchRequest parse_fetch_request(const fw::Json& value, const std::string& portal_domain);

// A url path with its dot segments removed ("." and ".." taken away, each ".." with the segment
// before it), as the engine requests it.
std::string remove_dot_segments(std::string_view path);

// The part file a fetch downloads to and the final place of its copy.
std::filesystem::path part_path(const FetchRequest& request);
std::filesystem::path final_path(const FetchRequest& request);

// One answer travels from the fetch to its waiting command: success (no text) or an error
// sentence. The first one sent counts; once every sender is gone without sending, the channel is
// closed.
class ReplyChannel {
 public:
  struct State;
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state);
    Sender(Sender&&) noexcept;
    Sender& operator=(Sender&&) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    void send(std::optional<std::string> error);

   private:
    std::shared_ptr<State> state_;
  };

  ReplyChannel();
  Sender sender();
  // Waits for the answer: nullopt-in-optional is success. Throws CommandError with the error,
  // "The download took too long." after timeout, "Stopped." when closed without an answer.
  void wait(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<State> state_;
};

// The process's fetches: the pending ones by url, the downloading ones by download id, and the
// count of those finishing.
class Fetches {
 public:
  // Tells the page how the fetch of a completed download ended; ok when the copy is in place
  // (the finishing thread calls it before it answers the fetch).
  using Report = std::function<void(bool ok)>;

  explicit Fetches(std::chrono::milliseconds start_timeout = std::chrono::seconds(60));
  ~Fetches();
  Fetches(const Fetches&) = delete;
  Fetches& operator=(const Fetches&) = delete;

  // Registers a checked request as pending under key (the url as the engine writes it). Throws
  // CommandError "Already downloading." when a fetch of that url, or one that writes a file this
  // one writes, is pending, downloading or finishing. Answers the fetch's sequence number.
  std::uint64_t add_pending(const FetchRequest& request, const std::string& key, ReplyChannel::Sender sender);
  // Takes a pending fetch back out (the click failed), if it is still that one.
  void drop_pending(const std::string& key, std::uint64_t seq);
  // Starts the start watchdog: after start_timeout, a fetch still pending is answered "The
  // download didn't start.".
  void watch_start(const std::string& key, std::uint64_t seq);

  // The three hooks of the downloads component (GUI thread).
  std::optional<std::filesystem::path> start_download(const std::string& url, std::uint64_t id);
  std::optional<std::filesystem::path> download_path(std::uint64_t id);
  void end_download(std::uint64_t id, bool ok, const std::string& error, Report report);

  // Removes the staging folder unless a repository fetch is pending, downloading or finishing.
  void clean_incoming();

  // Waits until no watchdog or finishing thread of this table runs (tests, and the destructor).
  void join_threads();

 private:
  struct Pending {
    FetchRequest request;
    ReplyChannel::Sender sender;
    std::uint64_t seq;
  };
  struct Download {
    FetchRequest request;
    ReplyChannel::Sender sender;
    std::filesystem::path part;
  };
  void finish_thread(Download entry, Report report);
  void spawn(std::function<void()> work);

  std::chrono::milliseconds start_timeout_;
  std::atomic<std::uint64_t> sequence_{1};
  // Held by clean_incoming for its whole run and by a starting download around making the
  // staging folder, so the folder is never removed under a download that is about to use it.
  std::mutex clean_mutex_;
  std::mutex pending_mutex_;  // before downloads_mutex_ when both are held
  std::map<std::string, Pending> pending_;
  std::mutex downloads_mutex_;
  std::map<std::uint64_t, Download> downloads_;
  std::vector<FetchRequest> finishing_;  // under downloads_mutex_
  std::atomic<int> finishing_count_{0};

  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  int threads_ = 0;
  bool stopping_ = false;
  std::condition_variable stop_;
};

// Puts the copy of a completed download in place: answers nullopt on success, else the sentence.
std::optional<std::string> finish_storage_download(const FetchRequest& request, const std::filesystem::path& part);

}  // namespace kova::storage
