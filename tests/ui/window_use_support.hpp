#pragma once

// What the tests of the lists and of the input share: levels and files whose names
// are not valid text.

#include "ui_test_support.hpp"

#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace glix::ui::test {

inline const QByteArray kGlix = "15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2\r\n";
inline const QByteArray kFixed = "15metl3.mat 0 0 0 3 1 0 4 40 5 7 2 2\r\n";
inline const QByteArray kTwoGlixs = kGlix + "end\r\n" + kGlix;
inline const QByteArray kTwoFixed = kFixed + "end\r\n" + kFixed;

// Files whose names are not valid text cannot go through QString; made with the bytes.
inline void writeRaw(const QByteArray& path, const QByteArray& bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY2(fd >= 0, path.constData());
    QCOMPARE(::write(fd, bytes.constData(), bytes.size()), bytes.size());
    ::close(fd);
}

inline QByteArray readRaw(const QByteArray& path)
{
    QByteArray bytes;
    const int fd = ::open(path.constData(), O_RDONLY);
    if (fd < 0)
        return "<unreadable>";
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, got);
    ::close(fd);
    return bytes;
}

} // namespace glix::ui::test
