#include "InterfaceLanguage.h"

#include "QtStart/InterfaceStart.h"

namespace fennig {

const qtstart::InterfaceStart kInterface = [] {
    qtstart::InterfaceStart how;
    how.translation = "fennig_ZH.qm";
    how.translationMissing = "translation fennig_ZH.qm not loaded";
    how.logLanguage = true;
    how.logStyles = true;
    how.setFont = true;
    return how;
}();

std::string SetLanguage(QTranslator& translator) {
    return qtstart::StartLanguage(translator, kInterface);
}

}  // namespace fennig
