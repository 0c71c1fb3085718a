// The history key in the Secret Service. libsecret keeps per-thread state
// (its service proxy and the main context it waits on), so one thread of
// our own makes every call and the callers wait for its answer.

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "base/text.hpp"
#include "base/threads.hpp"
#include "driver/history/key_store.hpp"

namespace quv::history {

namespace {

const SecretSchema* history_schema() {
  static const SecretSchema schema = {
      "com.norvane.quv-driver.ComputerHistory",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// No bus, no service, or a locked collection: the key cannot be reached
// until the user's session provides it.
HealthCategory category_of(GError* error) {
  const bool locked = (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                      error->domain == G_DBUS_ERROR ||
                      (error->domain == G_IO_ERROR && (error->code == G_IO_ERROR_NOT_FOUND ||
                                                       error->code == G_IO_ERROR_FAILED ||
                                                       error->code == G_IO_ERROR_CANCELLED));
  g_error_free(error);
  return locked ? HealthCategory::key_locked : HealthCategory::key_unavailable;
}

// The one thread that calls libsecret.
class SecretThread {
 public:
  SecretThread() {
    auto started = velmoran::threads::start_joinable("quv-history-key", [this] { run(); });
    if (started) thread_ = std::move(*started);
  }
  ~SecretThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Runs `job` there and waits for it; false when the thread is not there.
  bool call(const std::function<void()>& job) {
    if (!thread_.running()) return false;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&] {
        job();
        std::lock_guard d(done_mutex);
        done = true;
        done_cv.notify_all();
      });
    }
    wake_.notify_all();
    std::unique_lock d(done_mutex);
    done_cv.wait(d, [&] { return done; });
    return true;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  velmoran::threads::Joinable thread_;
};

class SecretServiceBackend final : public SecretBackend {
 public:
  HistoryResult<std::optional<SecretBytes>> read(std::string_view service) override {
    HistoryResult<std::optional<SecretBytes>> out = HistoryFailure(HealthCategory::key_unavailable);
    const std::string svc(service);
    thread_.call([&] {
      GError* error = nullptr;
      gchar* text = secret_password_lookup_sync(history_schema(), nullptr, &error, "service", svc.c_str(), "user",
                                                kKeyUserName.data(), nullptr);
      if (error) {
        if (text) secret_password_free(text);
        out = HistoryFailure(category_of(error));
        return;
      }
      if (!text) {
        out = std::optional<SecretBytes>();
        return;
      }
      SecretBytes encoded{std::string_view(text)};
      secret_password_free(text);  // wipes the text it returned
      auto decoded = velmoran::text::base64_decode(encoded.view());
      if (!decoded) {
        out = HistoryFailure(HealthCategory::key_corrupt);
        return;
      }
      SecretBytes key(*decoded);
      std::fill(decoded->begin(), decoded->end(), '\0');
      out = std::optional<SecretBytes>(std::move(key));
    });
    return out;
  }

  HistoryResult<void> store(std::string_view service, const SecretBytes& secret) override {
    HistoryResult<void> out = HistoryFailure(HealthCategory::key_unavailable);
    const std::string svc(service);
    thread_.call([&] {
      std::string encoded = velmoran::text::base64_encode(secret.span());
      GError* error = nullptr;
      const gboolean stored = secret_password_store_sync(
          history_schema(), SECRET_COLLECTION_DEFAULT, "Quv Driver Computer History key", encoded.c_str(), nullptr,
          &error, "service", svc.c_str(), "user", kKeyUserName.data(), nullptr);
      std::fill(encoded.begin(), encoded.end(), '\0');
      if (error) out = HistoryFailure(category_of(error));
      else if (stored) out = {};
    });
    return out;
  }

  HistoryResult<void> erase(std::string_view service) override {
    HistoryResult<void> out = HistoryFailure(HealthCategory::key_unavailable);
    const std::string svc(service);
    thread_.call([&] {
      GError* error = nullptr;
      secret_password_clear_sync(history_schema(), nullptr, &error, "service", svc.c_str(), "user",
                                 kKeyUserName.data(), nullptr);
      if (error) out = HistoryFailure(category_of(error));
      else out = {};
    });
    return out;
  }

 private:
  SecretThread thread_;
};

}  // namespace

std::shared_ptr<SecretBackend> secret_service_backend() {
  static const std::shared_ptr<SecretBackend> backend = std::make_shared<SecretServiceBackend>();
  return backend;
}

}  // namespace quv::history
