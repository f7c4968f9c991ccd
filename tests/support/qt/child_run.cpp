#include "tests/support/qt/child_run.h"

#include <QCoreApplication>

#include "tests/support/qt/waiting.h"

namespace kestrune::test {
namespace {

constexpr char kFolderVariable[] = "KESTRUNE_TEST_CHILD_FOLDER";
constexpr char kReadyMark[] = "child ready ";

}  // namespace

std::optional<QString> ChildRun::folder() {
  if (!qEnvironmentVariableIsSet(kFolderVariable)) return std::nullopt;
  return qEnvironmentVariable(kFolderVariable);
}

void ChildRun::reportReady(qint64 number) {
  fmt::print("{}{}\n", kReadyMark, number);
  std::fflush(stdout);
}

ChildRun::ChildRun(const QString& folder) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(kFolderVariable, folder);
  environment.insert("TMPDIR", folder);
  m_process.setProcessEnvironment(environment);
  m_process.start(QCoreApplication::applicationFilePath(),
                  {QString("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
}

qint64 ChildRun::waitForReady() {
  QByteArray line;
  const bool ready = eventually([&] {
    while (!line.startsWith(kReadyMark) && m_process.canReadLine()) line = m_process.readLine();
    return line.startsWith(kReadyMark);
  });
  if (!ready) throw std::runtime_error("the child did not get ready");
  return line.mid(qstrlen(kReadyMark)).trimmed().toLongLong();
}

void ChildRun::kill() {
  m_process.kill();
  m_process.waitForFinished();
}

}  // namespace kestrune::test
