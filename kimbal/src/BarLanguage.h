// The bar's interface language, from lang_config.ini.
#pragma once

#include "QtStart/InterfaceStart.h"

class QTranslator;

namespace kimbal {

// Reads "Language/lang"; when it is exactly "zh_CN" loads tupal_bar_ZH.qm
// from the translations folder into translator, and installs translator in
// every case (an empty one changes nothing). True when the language is
// "zh_CN".
bool LoadInterfaceLanguage(QTranslator& translator);

// How the bar starts its interface: its translation, and the style, a 14-pixel
// font and the codec.
extern const qtstart::InterfaceStart kInterface;

}  // namespace kimbal
