// Outside tools the TOTP tests check the pages with: zbarimg reads the QR
// code as a phone would, oathtool derives the codes an authenticator shows.
#pragma once

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QString>

#include <ctime>
#include <string>
#include <vector>

#include "Torvin/CommandRunner.h"

namespace totptools {

// A program's standard output (trailing newline dropped); empty on failure.
// Run without a shell, as every program of the suite is.
inline std::string Output(const std::vector<std::string>& argv) {
    torvin::CommandResult result = torvin::SystemCommandRunner().Run(argv, true);
    if (!result.started || result.exitCode != 0) {
        return std::string();
    }
    std::string out = result.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// What zbarimg reads from the picture, saved at path with the quiet zone a
// printed code has around it.
inline std::string ReadQr(const QPixmap& code, const QString& path) {
    QImage framed(code.width() + 64, code.height() + 64, QImage::Format_RGB32);
    framed.fill(Qt::white);
    QPainter painter(&framed);
    painter.drawPixmap(32, 32, code);
    painter.end();
    if (!framed.save(path, "PNG")) {
        return std::string();
    }
    return Output({"zbarimg", "--raw", "-q", path.toStdString()});
}

// The six-digit code of a base32 secret secondsAgo seconds ago.
inline std::string Code(const QString& secret, long secondsAgo = 0) {
    const long at = static_cast<long>(std::time(nullptr)) - secondsAgo;
    return Output(
        {"oathtool", "--totp", "-b", "-N", "@" + std::to_string(at), secret.toStdString()});
}

}  // namespace totptools
