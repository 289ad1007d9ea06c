// Any bytes as a document (through SetText, or through the loader's encodings), then a random walk
// of the navigation calls driven by the same bytes: no crash, no hang, nothing read past the text.
#include <cstdint>
#include <string>

#include "xml/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessaly::xml::CXmlDocument;
  std::string text(reinterpret_cast<const char*>(data), size);
  CXmlDocument doc;
  if (size > 0 && data[0] % 4 == 0) {
    doc.LoadBytes(text);
    doc.Parse();
  } else {
    doc.SetText(text);
  }
  for (size_t i = 0; i < size && i < 256; ++i) {
    switch (data[i] % 7) {
      case 0: doc.FindElement(); break;
      case 1: doc.FindChildElement(); break;
      case 2: doc.IntoElement(); break;
      case 3: doc.OutOfElement(); break;
      case 4: (void)doc.GetChildData(); break;
      case 5: (void)doc.GetChildAttribute(text.substr(i, 3)); break;
      case 6: doc.FindChildElement(text.substr(i + 1, data[i] % 5)); break;
    }
  }
  (void)doc.GetResult();
  return 0;
}
