// Any bytes as a document (through SetText, or through LoadFile's encodings), then a random walk
// of the navigation calls driven by the same bytes: no crash, no hang, nothing read past the text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "xml/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessaly::xml::CXmlDocument;
  std::string text(reinterpret_cast<const char*>(data), size);
  CXmlDocument doc;
  if (size > 0 && data[0] % 4 == 0) {
    static const std::string path = "/tmp/xml_fuzz." + std::to_string(getpid());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(data, 1, size, f);
      std::fclose(f);
    }
    doc.LoadFile(path);
    doc.Parse();
  } else {
    doc.SetText(text);
  }
  for (size_t i = 0; i < size && i < 256; ++i) {
    switch (data[i] % 6) {
      case 0: doc.FindElement(); break;
      case 1: doc.FindChildElement(); break;
      case 2: doc.IntoElement(); break;
      case 3: doc.OutOfElement(); break;
      case 4: (void)doc.GetChildData(); break;
      case 5: (void)doc.GetChildAttribute(text.substr(i, 3)); break;
    }
  }
  (void)doc.GetResult();
  return 0;
}
