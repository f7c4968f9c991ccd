/*
 * Turns the core's running totals and connection lists into lasting counters and keeps them in a
 * JSON file. Byte and connection reports update m_statistics and start a single-shot timer, whose
 * timeout calls saveSessionFile(); resetting and switching the archive setting save at once. A
 * save builds its text on the calling thread and leaves the write to m_writer. loadSessionFile()
 * has to come first, since saves write nothing until it sets m_loaded.
 */
#include "app/database/statistics_store.h"

#include <algorithm>

#include "app/models/app_log.h"
#include "base/json.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

std::filesystem::path sessionPath(const QString& folder) { return toPath(folder) / "session.json"; }

}  // namespace

StatisticsStore::StatisticsStore(const QString& folder) : m_folder(folder) {
  m_saveTimer.setSingleShot(true);
  m_saveTimer.setInterval(std::chrono::milliseconds(300));
  m_saveTimer.callOnTimeout([this] { saveSessionFile(); });
}

StatisticsStore::~StatisticsStore() {
  if (m_saveTimer.isActive()) saveSessionFile();
}

void StatisticsStore::loadSessionFile() {
  const Result<std::string> text = platform::ReadFile(sessionPath(m_folder));
  const Value session = text ? ParseJson(*text).value_or(Value()) : Value();
  if (!session.IsMap()) {
    // Content that is no JSON map is treated like a file that can't be read: saving is allowed
    // only if SetAside() succeeds, so that no save overwrites the old content. A missing file has
    // nothing to keep.
    const bool isMissing = !text && text.error().Is(kErrNotExist);
    m_loaded = isMissing || platform::SetAside(sessionPath(m_folder));
    return;
  }
  m_loaded = true;
  // These baselines outlast the app's run, so a core that went on meanwhile adds only its growth:
  // 5000 saved and 5600 reported gives 600.
  m_lastAll = {session["lastTotalUp"].AsInt(), session["lastTotalDown"].AsInt()};
  m_lastProxied = {session["lastProxyUp"].AsInt(), session["lastProxyDown"].AsInt()};
  m_archiveEnabled.set(session["archiveEnabled"].AsBool());
  m_statistics.set(DecodeAs<TrafficStatistics>(session).value_or(TrafficStatistics()));
}

Future<void> StatisticsStore::saveSessionFile() {
  m_saveTimer.stop();
  if (!m_loaded) return {};
  ValueMap session{{"archiveEnabled", m_archiveEnabled.peek()}};
  const Value counters = Encode(m_statistics.peek());
  // The counters lie flat beside the other keys, which is why loading can decode TrafficStatistics
  // from the whole map.
  for (const auto& [key, count] : counters.AsMap()) session.Set(key, count);
  session.Set("lastTotalUp", m_lastAll.up);
  session.Set("lastTotalDown", m_lastAll.down);
  session.Set("lastProxyUp", m_lastProxied.up);
  session.Set("lastProxyDown", m_lastProxied.down);
  return m_writer.run([path = sessionPath(m_folder), text = ToJson(session)] {
    const Status status = platform::WriteFile(path, text);
    if (!status) logFailure("save statistics", status.error());
    return status;
  });
}

Binding<bool> StatisticsStore::archiveEnabled() {
  return {[this] { return m_archiveEnabled.get(); },
          [this](bool enabled) {
            m_archiveEnabled.set(enabled);
            saveSessionFile();
          }};
}

void StatisticsStore::accumulateTrafficStatistics(bool cellularOnly, Traffic proxied, Traffic all) {
  const auto fell = [](Traffic now, Traffic last) {
    return now.up < last.up || now.down < last.down;
  };
  // A total that fell means that the core began again from zero, so both baselines go back to
  // zero: after 900, a report of 100 adds 100 instead of nothing.
  if (fell(all, m_lastAll) || fell(proxied, m_lastProxied)) m_lastAll = m_lastProxied = {};
  const auto advance = [](Traffic& last, Traffic now) {
    const Traffic before = std::exchange(last, now);
    return Traffic{std::max<qint64>(now.up - before.up, 0),
                   std::max<qint64>(now.down - before.down, 0)};
  };
  const Traffic moreAll = advance(m_lastAll, all);
  const Traffic moreProxied = advance(m_lastProxied, proxied);
  if (moreAll == Traffic() && moreProxied == Traffic()) return;

  m_statistics.update([&](TrafficStatistics& totals) {
    (cellularOnly ? totals.cellularBytes : totals.wifiBytes) += moreAll.up + moreAll.down;
    totals.proxyUp += moreProxied.up;
    totals.proxyDown += moreProxied.down;
    // Direct traffic is what the proxied part leaves: growth of 100 with 70 proxied gives 30, and
    // 60 with 70 gives 0, not -10.
    totals.directUp += std::max<qint64>(moreAll.up - moreProxied.up, 0);
    totals.directDown += std::max<qint64>(moreAll.down - moreProxied.down, 0);
  });
  m_saveTimer.start();
}

void StatisticsStore::countConnections(const QList<TrackerInfo>& connections) {
  TrafficStatistics totals = m_statistics.peek();
  for (const TrackerInfo& connection : connections) {
    if (connection.id.isEmpty() || m_seen.contains(connection.id)) continue;
    m_seen.insert(connection.id, ++m_seenCount);
    const PolicyClass policy = classifyPolicy(connectionPolicy(connection));
    ++(policy == PolicyClass::direct   ? totals.directCount
       : policy == PolicyClass::reject ? totals.rejectCount
                                       : totals.proxyCount);
  }
  if (totals == m_statistics.peek()) return;
  m_statistics.set(totals);
  // Not restarted: a steady stream of connections must not put the save off for ever.
  if (!m_saveTimer.isActive()) m_saveTimer.start();
}

void StatisticsStore::forgetEndedConnections(const QList<TrackerInfo>& open) {
  constexpr qint64 kLatestKept = 1000;  // their events may still be on the way
  QSet<QString> openIds;
  for (const TrackerInfo& connection : open) openIds << connection.id;
  m_seen.removeIf([&](QHash<QString, qint64>::iterator seen) {
    // The stored numbers tell an id's age: with 1500 seen, number 500 may go once its connection
    // is no longer open, while 501 stays.
    return seen.value() + kLatestKept <= m_seenCount && !openIds.contains(seen.key());
  });
}

void StatisticsStore::reset() {
  // The core's totals as last seen stay, or the next tick would count all of them again.
  m_seen.clear();
  m_statistics.set({});
  saveSessionFile();
}

}  // namespace kestrune::app
