// The application context: one per running service, holding the long-lived
// runtime objects under fixed names so that every handler can borrow them.
// Objects are stored at start-up and never replaced while serving.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace http {

class AppContext {
 public:
  template <typename T>
  void set(const std::string& name, std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    objects_[name] = std::move(object);
  }

  // Returns the object stored under `name`, or null when absent or of another type.
  template <typename T>
  std::shared_ptr<T> get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(name);
    if (it == objects_.end()) return nullptr;
    auto* object = std::any_cast<std::shared_ptr<T>>(&it->second);
    return object ? *object : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::any> objects_;
};

}  // namespace http
