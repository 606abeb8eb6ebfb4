// The tray's interface language, from lang_config.ini.
#pragma once

#include <string>

#include "QtStart/InterfaceStart.h"

class QTranslator;

namespace fennig {

// Reads "Language/lang"; when it is exactly "zh_CN" loads fennig_ZH.qm from
// the translations folder into translator, and installs translator in every
// case (an empty one changes nothing). Returns the language read.
std::string SetLanguage(QTranslator& translator);

// How the tray starts its interface: its translation, and the style, font and
// codec (with the style in use and those offered logged).
extern const qtstart::InterfaceStart kInterface;

}  // namespace fennig
