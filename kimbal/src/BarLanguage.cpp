/*
 * Defines how the bar starts its interface and reports whether startup chose the zh_CN language.
 */
#include "BarLanguage.h"

namespace kimbal {

const qtstart::InterfaceStart kInterface = qtstart::InterfaceStart("tupal_bar_ZH.qm").Font(14);

bool LoadInterfaceLanguage(QTranslator& translator) {
    return qtstart::StartLanguage(translator, kInterface) == "zh_CN";
}

}  // namespace kimbal
