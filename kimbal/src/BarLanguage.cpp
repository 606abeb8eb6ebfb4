#include "BarLanguage.h"

namespace kimbal {

const qtstart::InterfaceStart kInterface = [] {
    qtstart::InterfaceStart how;
    how.translation = "tupal_bar_ZH.qm";
    how.setFont = true;
    how.fontPixelSize = 14;
    return how;
}();

bool LoadInterfaceLanguage(QTranslator& translator) {
    return qtstart::StartLanguage(translator, kInterface) == "zh_CN";
}

}  // namespace kimbal
