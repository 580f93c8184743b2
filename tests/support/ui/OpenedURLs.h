#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

namespace brennix::test {

// Takes the URLs of a scheme that QDesktopServices is asked to open, instead of the desktop,
// while it lives.
class OpenedURLs : public QObject {
    Q_OBJECT
public:
    explicit OpenedURLs(QString scheme);
    ~OpenedURLs() override;

    const QList<QUrl>& urls() const { return urls_; }

public slots:
    void open(const QUrl& url);

private:
    QString scheme_;
    QList<QUrl> urls_;
};

}  // namespace brennix::test
