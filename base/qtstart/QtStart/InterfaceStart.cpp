/*
 * Reads the machine's interface language from the config file and applies to the running Qt
 * application what an InterfaceStart asks for. StartLanguage handles the language and translation,
 * and StartLook handles the style, font and codec.
 */
#include "QtStart/InterfaceStart.h"

#include <QApplication>
#include <QFont>
#include <QStyle>
#include <QStyleFactory>
#include <QTextCodec>
#include <QTranslator>

#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "garvo/ConfFile.h"

namespace qtstart {

std::string ReadInterfaceLanguage() {
    pcxx::ConfFile conf;
    conf.loadFromFile(torvin::paths::Etc("lang_config.ini"));
    return conf.getValue("Language", "lang");
}

std::string StartLanguage(QTranslator& translator, const InterfaceStart& how) {
    const std::string language = ReadInterfaceLanguage();
    if (how.logLanguage) {
        MV_LOGI("language: %s", language.c_str());
    }
    // The translation loads only for "zh_CN" and only when the program names a file. The warning
    // is logged only when a load was tried and failed and a text was given. The translator is
    // installed either way; when nothing loaded, the texts stay as written.
    if (language == "zh_CN" && how.translation != nullptr &&
        !translator.load(how.translation, QString::fromStdString(torvin::paths::Etc("i18n/"))) &&
        how.translationMissing != nullptr) {
        MV_LOGW("%s", how.translationMissing);
    }
    QCoreApplication::installTranslator(&translator);
    return language;
}

void StartLook(const InterfaceStart& how) {
    if (how.logStyles) {
        if (QApplication::style() != nullptr) {
            MV_LOGI("style: %s", QApplication::style()->metaObject()->className());
        }
        for (const QString& name : QStyleFactory::keys()) {
            MV_LOGI("style offered: %s", name.toUtf8().constData());
        }
    }
    // The style is requested whether or not logging is on, and only after the logging above, so
    // the style logged there is the one in use before the change.
    QApplication::setStyle("GTK+");
    if (how.logStyleSet) {
        MV_LOGI("style set to GTK+");
    }
    if (how.setFont) {
        QFont font = QApplication::font();
        // A pixel size of 0, which is Font()'s default, keeps the application's current size and
        // changes only the family.
        if (how.fontPixelSize > 0) {
            font.setPixelSize(how.fontPixelSize);
        }
        font.setFamily("Microsoft YaHei");
        QApplication::setFont(font);
    }
    if (how.setCodec) {
        // codecForName gives null when no codec has that name, and the locale's codec then stays
        // as it was.
        if (QTextCodec* codec = QTextCodec::codecForName("utf8")) {
            QTextCodec::setCodecForLocale(codec);
        }
    }
}

}  // namespace qtstart
