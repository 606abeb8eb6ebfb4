#include "BarLanguage.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTranslator>

#include "Torvin/Paths.h"

namespace kimbal {

bool LoadInterfaceLanguage(QTranslator& translator) {
    QSettings language(QString::fromStdString(torvin::paths::Etc("lang_config.ini")),
                       QSettings::IniFormat);
    const bool chinese = language.value("Language/lang").toString() == "zh_CN";
    if (chinese) {
        translator.load("tupal_bar_ZH.qm", QString::fromStdString(torvin::paths::Etc("i18n/")));
    }
    QCoreApplication::installTranslator(&translator);
    return chinese;
}

}  // namespace kimbal
