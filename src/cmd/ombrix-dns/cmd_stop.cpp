// The stop and firewall commands.
#include <chrono>

#include <fmt/format.h>

#include "cmd/ombrix-dns/commands.h"
#include "config/config.h"
#include "config/flags.h"
#include "control/control_server.h"
#include "control/http_post.h"
#include "control/pid_file.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace ombrix::cmd {

using config::FlagSet;

namespace {

// How long the stop request may take: a running server answers at once, and whatever else holds
// the port must not keep the command waiting.
constexpr std::chrono::seconds kStopTimeout{5};

// Why the process in a PID file must not be signalled, or no error: the file may be left over
// from a server that ended without removing it, and its id may now belong to any program.
Error CheckOmbrixProcess(int pid) {
  if (pid == platform::CurrentPid())
    return Error::Format("the PID file is stale: {} is this stop command", pid);
  auto image = platform::ProcessImagePath(pid);
  if (!image) {
    if (image.error().HasCode(std::make_error_code(std::errc::no_such_process)))
      return Error::Format("the PID file is stale: no process {} is running", pid);
    return Error::Wrap("cannot check that it is ombrix-dns", image.error());
  }
  auto self = platform::ExecutablePath();
  if (!platform::SameProgram(*image, self ? *self : std::string("ombrix-dns"))) {
    return Error::Format("the PID file is stale: process {} runs {}, not ombrix-dns", pid, *image);
  }
  return {};
}

}  // namespace

int StopByPidFile(std::ostream& out, std::ostream& err) {
  const std::string path = control::DefaultPidFile();
  auto pid = control::ReadPidFile(path);
  if (!pid) {
    err << "No running instance found (PID file: " << path << ")\n";
    return 1;
  }
  Error e = CheckOmbrixProcess(*pid);
  if (!e) e = platform::KillProcess(*pid);
  if (e) {
    err << "Error stopping process " << *pid << ": " << e.Text() << "\n";
    return 1;
  }
  out << "Stopped process " << *pid << "\n";
  return 0;
}

int CmdStop(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("stop");
  int64_t control_port = 0;
  fs.IntVar(&control_port, "control-port", 5380, "control API port");
  const auto parsed = fs.Parse(args, err);
  if (parsed.status != FlagSet::Status::kOk) return FlagSet::ExitStatus(parsed.status);
  // A port no server can have is a typing mistake: falling back to the PID file would stop
  // whichever server it names.
  if (Error e = config::CheckControlPort(control_port)) {
    err << "Error: " << e.Text() << "\n";
    return 1;
  }
  // Only our server's own answer counts: another program on the port has stopped nothing.
  auto resp = control::HttpPost(static_cast<uint16_t>(control_port), "/api/stop", kStopTimeout);
  if (resp && control::IsStopReply(*resp)) {
    out << resp->body << "\n";
    return 0;
  }
  return StopByPidFile(out, err);
}

std::string PowerShellQuoted(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    out.push_back(value[i]);
    if (value[i] == '\'') {
      out.push_back('\'');
      continue;
    }
    // PowerShell also ends a single-quoted string at the typographic single quotes U+2018 to
    // U+201B (E2 80 98..9B in UTF-8); doubling them keeps them literal as well.
    if (static_cast<unsigned char>(value[i]) == 0xE2 && i + 2 < value.size() &&
        static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        static_cast<unsigned char>(value[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
      const std::string_view quote = value.substr(i, 3);
      out.append(quote.substr(1));
      out.append(quote);
      i += 2;
    }
  }
  return out;
}

std::string FirewallScript(std::string_view name, std::string_view program) {
  const std::string n = PowerShellQuoted(name), p = PowerShellQuoted(program);
  return fmt::format(
      "\n"
      "$rule = Get-NetFirewallRule -DisplayName '{0}' -ErrorAction SilentlyContinue\n"
      "if ($rule) {{\n"
      "    Write-Output 'Rule already exists, updating...'\n"
      "    Set-NetFirewallRule -DisplayName '{0}' -Program '{1}'\n"
      "}} else {{\n"
      "    New-NetFirewallRule -DisplayName '{0}' -Direction Inbound -Action Allow -Program '{1}' -Protocol "
      "Any -Enabled True\n"
      "    Write-Output 'Firewall rule added successfully'\n"
      "}}\n",
      n, p);
}

int CmdFirewall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("firewall");
  std::string name;
  fs.StringVar(&name, "name", "ombrix-dns", "firewall rule display name");
  const auto parsed = fs.Parse(args, err);
  if (parsed.status != FlagSet::Status::kOk) return FlagSet::ExitStatus(parsed.status);
  auto exe = platform::ExecutablePath();
  if (!exe) {
    err << "Error: " << exe.error().Text() << "\n";
    return 1;
  }
  out.flush();  // PowerShell writes to the same console
  if (Error e = platform::RunPowerShell(FirewallScript(name, *exe))) {
    err << "Error: " << e.Text() << "\n";
    out << "Hint: Run this command as Administrator\n";
    return 1;
  }
  return 0;
}

}  // namespace ombrix::cmd
