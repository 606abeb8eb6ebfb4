#include "InterfaceLanguage.h"

#include <QCoreApplication>
#include <QTranslator>

#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "garvo/ConfFile.h"

namespace fennig {

std::string SetLanguage(QTranslator& translator) {
    pcxx::ConfFile conf;
    conf.loadFromFile(torvin::paths::Etc("lang_config.ini"));
    std::string language = conf.getValue("Language", "lang");
    MV_LOGI("language: %s", language.c_str());
    if (language == "zh_CN") {
        if (!translator.load("fennig_ZH.qm", QString::fromStdString(torvin::paths::Etc("i18n/")))) {
            MV_LOGW("translation fennig_ZH.qm not loaded");
        }
    }
    QCoreApplication::installTranslator(&translator);
    return language;
}

}  // namespace fennig
