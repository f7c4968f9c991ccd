// Requests made through an HTTP proxy port of ours, as a browser set to use it makes them.
#pragma once

#include <QString>
#include <QTcpSocket>
#include <memory>

namespace kestrune::test {

// A GET of http://host/ sent through the proxy at `port`, its answer left to be read.
std::unique_ptr<QTcpSocket> requestThroughProxy(int port, const QString& host);

// The body that comes back for that request, or "refused" where nothing does.
QString fetchThroughProxy(int port, const QString& host);

}  // namespace kestrune::test
