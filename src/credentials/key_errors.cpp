/*
 * Holds the fixed table from key-library error codes to messages, and the two lookups over it.
 * Numbers arrive negated, so KeyErrorText(-10) finds code 10. A linear scan returns the first
 * entry whose code matches.
 */
#include <array>
#include <utility>

#include "credentials/key_device.h"

namespace tessaly::credentials {
namespace {

constexpr std::array<std::pair<int, const char*>, 25> kKeyErrors{{
    {0, "OK，成功。"},
    {1, "不能打开驱动程序或者驱动程序没有装载或者系统不支持USB。请检查是否正确安装了驱动程序。"},
    {2, "驱动程序和API的版本不一致。"},
    {3, "给USB Key传入一个无效的命令，可能由于旧的USB Key使用了新的函数库。"},
    {4, "拒绝访问，口令错或者权限不够，请使用更高的权限，如MASTER。"},
    {5, "计算器已经到零无法继续递减。"},
    {6, "没有发现USB Key或者系统不支持USB。"},
    {7, "USB Key已经被拔掉。"},
    {8, "通讯错误，USB Key返回无效的数据，请再试一次或者重新装载驱动或者重新启动计算机。"},
    {9, "指定的目录不存在。"},
    {10, "指定的文件不存在。"},
    {11, "USB Key的内存被破坏或者USB Key已经损坏。"},
    {12, "USB Key硬件内部出错或者USB Key已经损坏。"},
    {13, "USB Key发生异常错误，请再试一次或者重新装载驱动或者重新启动计算机。"},
    {14, "PIN号当前剩余的可重试次数为0，用户PIN号验证功能失效。"},
    {15, "文件或目录已经存在。"},
    {16, "内存不足。"},
    {17, "无效的参数"},
    {32, "未知错误"},
    {19, "输入的数据太长。"},
    {20, "文件类型或者内容无效。"},
    {21, "设备正在被其它程序使用。"},
    {33, "缓冲区不足。"},
    {34, "操作取消。"},
    {35, "USBKEY驱动动态库未加载。"},
}};

}  // namespace

std::optional<std::string> KeyErrorText(int number) {
  for (const auto& [code, text] : kKeyErrors)
    if (code == -static_cast<long long>(number)) return std::string(text);
  return std::nullopt;
}

// A number missing from the table falls back to the same text the table holds for code 32.
std::string KeyErrorMessage(int number) { return KeyErrorText(number).value_or("未知错误"); }

}  // namespace tessaly::credentials
