// For tests that kill the app: runs the current test once more, in a child process.
//
//   if (const auto folder = ChildRun::folder()) return workForEver(*folder);
//   ChildRun child(folder);
//   child.waitForReady();
//   child.kill();
#pragma once

#include <QProcess>
#include <optional>

namespace kestrune::test {

class ChildRun {
 public:
  // In the child: what the parent gave it. Its temporary files go there too.
  static std::optional<QString> folder();
  static void reportReady(qint64 number = 0);

  explicit ChildRun(const QString& folder);
  ~ChildRun() { kill(); }

  // The number that the child reported. Without one in good time the test ends.
  qint64 waitForReady();
  void kill();

 private:
  QProcess m_process;
};

}  // namespace kestrune::test
