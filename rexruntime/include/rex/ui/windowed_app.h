/*
 * Carries what a windowed program hands over at construction, plus its positional options. A
 * derived class declares the option names through the protected setter, and outside code stores
 * the values in a map keyed by name. The two are not checked against each other, so a value can be
 * present for a name that was never declared.
 */
#pragma once
// Base of a windowed application: its context, names and positional options.

#include <map>
#include <string>
#include <vector>

namespace rex::ui {

class WindowedAppContext;

class WindowedApp {
 public:
  WindowedApp(WindowedAppContext& app_context, std::string name, std::string positional_usage = {})
      : app_context_(app_context), name_(std::move(name)), positional_usage_(std::move(positional_usage)) {}
  virtual ~WindowedApp() = default;
  WindowedApp(const WindowedApp&) = delete;
  WindowedApp& operator=(const WindowedApp&) = delete;

  WindowedAppContext& app_context() const { return app_context_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetPositionalOptionsUsage() const { return positional_usage_; }

  const std::vector<std::string>& GetPositionalOptions() const { return positional_options_; }
  void SetPositionalOptionValues(std::map<std::string, std::string> values) { positional_values_ = std::move(values); }
  const std::map<std::string, std::string>& GetPositionalOptionValues() const { return positional_values_; }

 protected:
  void SetPositionalOptions(std::vector<std::string> names) { positional_options_ = std::move(names); }

 private:
  // Held by reference and not owned, so the context must outlive the application.
  WindowedAppContext& app_context_;
  std::string name_;
  std::string positional_usage_;
  std::vector<std::string> positional_options_;
  std::map<std::string, std::string> positional_values_;
};

}  // namespace rex::ui
