#pragma once
// The settings window "SSL VPN系统设置": "开机自动启动" and "记住登录信息". The core decides what the
// boxes say on every show and what confirming them writes; the window only shows and hands over.
#include <QCheckBox>
#include <QDialog>

#include <functional>

namespace tessaly::windows {

class CSetting final : public QDialog {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void(bool& autorun, bool& remember)> show;  // every show: the boxes as they stand
    std::function<void(bool autorun, bool remember)> ok;       // "确定": write them
  };
  CSetting(Actions actions, QWidget* parent);

  QCheckBox* autorun() const { return autorun_; }    // "开机自动启动"
  QCheckBox* remember() const { return remember_; }  // "记住登录信息"

  void OnShowWindow();
  void accept() override;  // "确定"; "取消", Escape and the title bar's close change nothing

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  Actions actions_;
  QCheckBox* autorun_;
  QCheckBox* remember_;
};

}  // namespace tessaly::windows
