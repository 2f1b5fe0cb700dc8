// The programs' command-line parser: long options with environment fallbacks, strict booleans
// and durations, and generated help and version output.
//
// A program declares its options in a table of Flags bound to the fields of its settings
// record; a field's value when its Flag is made is the option's default. Then:
//
//   optutil::App app{.name = "tsy-devices", .usage = "...", .version = "1.3.4",
//                    .description = "...", .flags = cfg.Flags()};
//   base::Status st = optutil::Run(app, argc, argv, [&] { return svc.Action(); });
//
// Command lines: every option is long; "--name" and "-name" are the same. A value follows
// after "=" or as the next word; a boolean option given bare means true and takes a value
// only after "=" ("--verbose=false"). Given several times, the last one wins. "--" ends the
// options; the programs take no arguments, so any word that is not an option is refused.
// An option not on the command line takes its environment variable when that is set and not
// empty, else its default.
//
// Thread safety: Parse and Run write the bound fields; call them from one thread, before
// other threads read those fields.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timer.h"

namespace optutil {

// One option: its name (without dashes), environment variable (may be empty), usage text,
// default text for help, and the field it writes.
class Flag {
 public:
  using Target = std::variant<std::string*, bool*, base::Duration*, int64_t*, int*>;

  const std::string& Name() const { return name_; }
  const std::string& Env() const { return env_; }
  const std::string& Usage() const { return usage_; }
  // The default as help shows it; empty when help shows none.
  const std::string& DefaultText() const { return default_; }
  bool IsBool() const { return std::holds_alternative<bool*>(target_); }
  const Target& Field() const { return target_; }

 private:
  friend Flag String(std::string, std::string, std::string, std::string*);
  friend Flag Bool(std::string, std::string, std::string, bool*);
  friend Flag Duration(std::string, std::string, std::string, base::Duration*);
  friend Flag Int(std::string, std::string, std::string, int64_t*);
  friend Flag Int(std::string, std::string, std::string, int*);
  Flag(std::string name, std::string env, std::string usage, std::string def, Target t)
      : name_(std::move(name)),
        env_(std::move(env)),
        usage_(std::move(usage)),
        default_(std::move(def)),
        target_(t) {}

  std::string name_;
  std::string env_;
  std::string usage_;
  std::string default_;
  Target target_;
};

// A text option. Help shows a non-empty default in double quotes.
Flag String(std::string name, std::string env, std::string usage, std::string* field);
// A boolean option: the twelve spellings of base::ParseBool.
Flag Bool(std::string name, std::string env, std::string usage, bool* field);
// A duration option, in the form of base::ParseDuration.
Flag Duration(std::string name, std::string env, std::string usage, base::Duration* field);
// A decimal integer option (an optional sign and digits).
Flag Int(std::string name, std::string env, std::string usage, int64_t* field);
Flag Int(std::string name, std::string env, std::string usage, int* field);

// The build stamps that help shows.
struct BuildInfo {
  std::string date;
  std::string user;
  std::string version;
};
// The stamps of this build (set when the build is configured).
const BuildInfo& Stamped();

// A program's identity and options.
struct App {
  std::string name;
  std::string usage;  // one line
  std::string version;
  std::string description;  // may have several lines; the build entries follow it
  std::vector<Flag> flags;  // in the order help lists them
  BuildInfo build = Stamped();
};

// What a successful parse asks for.
enum class Outcome { kRun, kHelp, kVersion };

// Looks up an environment variable; nullopt when it is unset. Tests give their own; the
// programs use the process's environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// The value of the environment variable when it is set and not empty, else nullopt; lookup:
// the process's environment when empty. The settings that programs read from the environment
// alone come through here, as option fallbacks do.
std::optional<std::string> EnvValue(const std::string& name, const EnvLookup& lookup = {});

// Where the parser reads the environment and writes its texts.
struct Io {
  // Looks up an environment variable; the process's environment when empty.
  EnvLookup getenv;
  std::ostream* out = nullptr;  // help and version; nullptr: standard output
  std::ostream* err = nullptr;  // usage after a refused command line; nullptr: standard error
};

// Parses args (the words after the program name) and the environment. On success every
// bound field holds its option's value (nothing is written on failure) unless help or
// version was asked for, in which case no field is written. A refused command line or a
// malformed environment value is an error of kind kInvalidArgument; it carries a
// CommandLineError detail when the command line was at fault.
base::Result<Outcome> Parse(const App& app, const std::vector<std::string>& args,
                            const Io& io = {});

// The detail of an error caused by the command line (not by the environment).
struct CommandLineError : base::ErrorDetail {};

// The help text and the version line.
std::string HelpText(const App& app);
std::string VersionText(const App& app);

// Parses argv; prints help or version and returns success without calling action; after a
// refused command line prints the help text to io.err and returns the error; otherwise
// returns action's result. Never throws.
base::Status Run(const App& app, int argc, const char* const* argv,
                 const std::function<base::Status()>& action, const Io& io = {});

// The options of a subcommand, parsed without help, version or environment: each word "-name"
// or "--name" takes its value after "=" or from the next word; parsing stops at "--" (which is
// dropped) or at the first word that is not an option ("-" alone is none). Returns the words
// left. Errors (kInvalidArgument, with a CommandLineError detail): "flag provided but not
// defined: -<name>", "flag needs an argument: -<name>", "invalid value <quoted> for flag
// -<name>: <reason>". Nothing is written on failure.
base::Result<std::vector<std::string>> ParseSubcommand(const std::vector<Flag>& flags,
                                                       const std::vector<std::string>& args);
// The usage of a subcommand: "Usage of <name>:" and each option in name order, as
// "  -<name> <type>" and its help text on the next line after a tab.
std::string SubcommandUsage(const std::string& name, const std::vector<Flag>& flags);

}  // namespace optutil
