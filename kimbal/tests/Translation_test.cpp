// The Chinese interface: under "zh_CN" the bar's translation reaches its menu
// entries (built from a table), its dialogs' titles, the pop dialog's own
// buttons and the device table's headers and places; every other language
// setting keeps them English.
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTranslator>

#include <memory>
#include <string>
#include <vector>

#include "BarFixture.h"
#include "BarLanguage.h"
#include "TupalButton.h"
#include "TupalPopDialog.h"
#include "TupalTable.h"

namespace {

class KimbalLanguage : public BarFixture, public ::testing::WithParamInterface<const char*> {
protected:
    ~KimbalLanguage() override {
        bar_.reset();
        if (translator_) {
            QCoreApplication::removeTranslator(translator_.get());
        }
    }
    std::vector<std::string> Texts() {
        qttest::UseLanguage(GetParam());
        translator_ = std::make_unique<QTranslator>();
        EXPECT_EQ(kimbal::LoadInterfaceLanguage(*translator_), std::string(GetParam()) == "zh_CN");
        kimbal::Tupalbar& bar = Make();
        std::vector<std::string> texts;
        bar.menuButtonClickSlot();
        EXPECT_NE(bar.menuList(), nullptr);
        if (bar.menuList() != nullptr) {
            for (const char* name : {"Power Off", "Switch Dual Screen"}) {
                auto* entry = bar.menuList()->findChild<kimbal::TupalBarButton*>(name);
                texts.push_back(entry != nullptr ? entry->text().toStdString() : "(none)");
            }
            // The menu is as wide as its longest entry needs, in each language.
            for (auto* entry : bar.menuList()->findChildren<kimbal::TupalBarButton*>()) {
                EXPECT_GE(entry->width(), entry->fontMetrics().horizontalAdvance(entry->text()))
                    << entry->text().toStdString();
                EXPECT_EQ(entry->width(), bar.menuList()->width());
            }
            bar.menuList()->close();
        }
        bar.receivStdinData(
            "{\"signal\":\"usb_device_info\",\"name\":\"Key\",\"vid\":\"0781\",\"pid\":\"5567\","
            "\"bus_port\":\"1-1\",\"state\":0}");
        bar.showUsbManagerUISlot(4);
        kimbal::TupalPopDialog* dialog = bar.popDialog();
        EXPECT_NE(dialog, nullptr);
        EXPECT_NE(bar.usbTable(), nullptr);
        if (dialog != nullptr && bar.usbTable() != nullptr) {
            texts.push_back(dialog->titleLabel()->text().toStdString());
            texts.push_back(dialog->okButton()->text().toStdString());
            auto* model = qobject_cast<QStandardItemModel*>(bar.usbTable()->model());
            texts.push_back(model->headerData(3, Qt::Horizontal).toString().toStdString());
            texts.push_back(model->item(0, 7)->text().toStdString());
        }
        return texts;
    }
    std::unique_ptr<QTranslator> translator_;
};

TEST_P(KimbalLanguage, ChineseOnlyUnderZhCn) {
    const std::vector<std::string> chinese = {"    关机", "    切换双屏", "USB设备",
                                              "确定",     "设备名称",     "虚拟桌面-"};
    const std::vector<std::string> english = {"    Power Off", "    Switch Dual Screen",
                                              "USB Devices",   "OK",
                                              "Device Name",   "Virtual Desktop-"};
    EXPECT_EQ(Texts(), std::string(GetParam()) == "zh_CN" ? chinese : english);
}

INSTANTIATE_TEST_SUITE_P(Languages, KimbalLanguage,
                         ::testing::Values("zh_CN", "en_US", "zh_cn", ""));

}  // namespace
