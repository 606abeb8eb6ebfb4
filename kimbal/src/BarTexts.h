// The translation context of the bar's texts, for every file of the bar that
// shows one.
#pragma once

#include <QCoreApplication>
#include <QString>

namespace kimbal {

// The bar's texts keep the context its translation file names them by:
// BarTexts::tr("...") is translated as the bar's own.
struct BarTexts {
    Q_DECLARE_TR_FUNCTIONS(Tupalbar)
};

// A text marked with QT_TRANSLATE_NOOP("Tupalbar", ...) where it is kept
// (a table, a constant), translated where it is shown.
inline QString Tr(const char* text) {
    return QCoreApplication::translate("Tupalbar", text);
}

}  // namespace kimbal
