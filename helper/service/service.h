// KestruneHelperService's answers: it starts the installed core with the rights that TUN mode
// needs, for the installed app only, one session at a time, and stops it when asked or when the
// app is gone. What it needs of the system comes through System, so that the rules can be tried
// without rights. One thread calls Handle and Poll, in turn.
#pragma once

#include <filesystem>
#include <optional>

#include "base/address.h"
#include "helper/service/http.h"

namespace kestrune::helper {

class System {
 public:
  virtual ~System() = default;
  virtual Result<std::string> Sha256(const std::string& path) = 0;
  virtual Result<std::string> ReadText(const std::string& path) = 0;
  // The process that listens at a local socket's path; 0 for none.
  virtual int PipeServer(const std::string& path) = 0;
  // The process whose connection to the service comes from `peer`; 0 when none is known.
  virtual int Caller(const AddrPort& peer) = 0;
  virtual std::string Executable(int pid) = 0;
  virtual bool ProcessExists(int pid) = 0;
  // As the user of the process `owner`, with the rights to administer the network.
  virtual Result<int> Start(const std::string& program, const std::vector<std::string>& arguments,
                            int owner) = 0;
  virtual bool Running(int pid) = 0;
  // Whether it had still been running.
  virtual bool Stop(int pid) = 0;
  // Takes away the adapter, routes and rules that a core left, and nothing else.
  virtual void RemoveLeftovers() = 0;
};

// Where the installation lies: the helper, the app, the core and the manifest in one folder.
struct Installation {
  std::filesystem::path folder;
  std::string suffix;  // of program files: ".exe" on Windows

  std::string Helper() const;
  std::string App() const;
  std::string Core() const;
  std::string Manifest() const;
};

class Service {
 public:
  Service(Installation installation, System& system)
      : installation_(std::move(installation)), system_(system) {}

  HttpResponse Handle(const HttpRequest& request, const AddrPort& peer);
  // Every second or so: notices a core that ended and an app that is gone.
  void Poll();
  // When the service stops: stops the core of the running session, whose app can no longer have
  // it stopped, and cleans up after it.
  void Shutdown();

 private:
  struct Session {
    std::string id;
    int core = 0;
    int app = 0;
  };

  HttpResponse Ping(const HttpRequest& request);
  HttpResponse StartCore(const HttpRequest& request, const AddrPort& peer);
  HttpResponse StopCore(const HttpRequest& request);
  // The digest that the manifest names; empty when it names none.
  std::string ManifestDigest();
  void EndSession();

  const Installation installation_;
  System& system_;
  std::optional<Session> session_;
};

}  // namespace kestrune::helper
