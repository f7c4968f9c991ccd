#include "app/pages/config/line_search.h"

#include <gtest/gtest.h>

namespace kestrune::app {
namespace {

// It finds what Qt's own search finds, also where a line or the query holds characters outside
// ASCII: the Kelvin sign, which folds to k, a final sigma, which folds to the sigma that it does
// not lower-case to, the sharp s, and a letter beyond the first plane.
TEST(LineSearch, FindsWhatASearchWithoutRegardToCaseFinds) {
  const QStringList lines{"DOMAIN-SUFFIX,Example.com,DIRECT",
                          "domain,kestrel.example,PROXY",
                          "DOMAIN,\u212Aelvin.example,PROXY",
                          "DOMAIN,stra\u00DFe.example,DIRECT",
                          "DOMAIN,\u03BB\u03CC\u03B3\u03BF\u03C2.example,PROXY",
                          "DOMAIN-KEYWORD,\U00010400x,REJECT",
                          "",
                          "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"};
  const LineSearch search(lines);
  for (const QString query : {"", " ", "domain", "EXAMPLE.COM", "k", "\u212A", "KELVIN", "ss",
                              "\u00DF", "\u03C3", "\U00010428", "direct,no", "nowhere"}) {
    QList<qsizetype> expected;
    for (qsizetype i = 0; i < lines.size(); ++i) {
      if (lines.at(i).contains(query, Qt::CaseInsensitive)) expected << i;
    }
    EXPECT_EQ(search.find(query), expected) << query.toStdString();
  }
}

}  // namespace
}  // namespace kestrune::app
