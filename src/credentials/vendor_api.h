#pragma once
/* The USB key vendors' libraries as the client calls them: libEP1KDL20.so (the ePass1000 key's files
 * and PIN), libEP1PK111.so (loaded beside it, nothing called) and libGEA23208.so (the date on a GEA
 * 23208 key). Every call returns 0 on success and an error code otherwise. Handles are opaque
 * pointers; flags, sizes and results are 32 bits wide. The simulators build against this header
 * too, so it stays plain C. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- libEP1KDL20.so ---- */

#define EPAS_API_VERSION 0x200u       /* epas_CreateContext's third argument */
#define EPAS_OPEN_FIRST_DEVICE 1u     /* epas_OpenDevice: the first key found */
#define EPAS_VERIFY_USER_PIN 0x2000u  /* epas_Verify: the user's PIN */
#define EPAS_KEY_DIRECTORY 0x100u     /* the directory of the certificate and key files */
#define EPAS_OPEN_BY_ID 0x10u         /* epas_OpenFile: the file is named by its id */
#define EPAS_PRIVATE_KEY_FILE 0u      /* the PEM private key */
#define EPAS_CERTIFICATE_FILE 1u      /* the certificate (PKCS#12 or PEM) */

/* Error codes the simulator gives (a subset of the library's). */
#define EPAS_OK 0u
#define EPAS_ERR_VERSION 2u
#define EPAS_ERR_ACCESS_DENIED 4u
#define EPAS_ERR_NO_DEVICE 6u
#define EPAS_ERR_DEVICE_REMOVED 7u
#define EPAS_ERR_DIR_NOT_FOUND 9u
#define EPAS_ERR_FILE_NOT_FOUND 10u
#define EPAS_ERR_PIN_BLOCKED 14u
#define EPAS_ERR_INVALID_PARAMETER 17u
#define EPAS_ERR_FILE_INVALID 20u
#define EPAS_ERR_BUSY 21u

/* What epas_OpenFile tells about the file it opened. */
typedef struct EpasFileInfo {
  uint32_t id;
  uint32_t type;
  uint32_t size; /* bytes */
  uint32_t reserved[8];
} EpasFileInfo;
#ifdef __cplusplus
static_assert(sizeof(EpasFileInfo) == 44, "the file information record is 44 bytes");
#else
_Static_assert(sizeof(EpasFileInfo) == 44, "the file information record is 44 bytes");
#endif

uint32_t epas_CreateContext(void** context, uint32_t flags, uint32_t apiVersion);
uint32_t epas_DeleteContext(void* context);
uint32_t epas_OpenDevice(void* context, uint32_t flags, const void* deviceId);
uint32_t epas_CloseDevice(void* context);
uint32_t epas_Verify(void* context, uint32_t flags, const uint8_t* pin, uint32_t pinLength);
uint32_t epas_ChangeDir(void* context, uint32_t directoryId, uint32_t flags, const char* directoryName);
uint32_t epas_OpenFile(void* context, uint32_t flags, uint32_t fileId, EpasFileInfo* info, uint32_t infoSize);
uint32_t epas_Read(void* context, uint32_t flags, uint32_t offset, void* buffer, uint32_t size,
                   uint32_t* bytesRead);
uint32_t epas_CloseFile(void* context);
uint32_t epas_ResetSecurityState(void* context, uint32_t flags);

typedef uint32_t (*EpasCreateContextFn)(void**, uint32_t, uint32_t);
typedef uint32_t (*EpasDeleteContextFn)(void*);
typedef uint32_t (*EpasOpenDeviceFn)(void*, uint32_t, const void*);
typedef uint32_t (*EpasCloseDeviceFn)(void*);
typedef uint32_t (*EpasVerifyFn)(void*, uint32_t, const uint8_t*, uint32_t);
typedef uint32_t (*EpasChangeDirFn)(void*, uint32_t, uint32_t, const char*);
typedef uint32_t (*EpasOpenFileFn)(void*, uint32_t, uint32_t, EpasFileInfo*, uint32_t);
typedef uint32_t (*EpasReadFn)(void*, uint32_t, uint32_t, void*, uint32_t, uint32_t*);
typedef uint32_t (*EpasCloseFileFn)(void*);
typedef uint32_t (*EpasResetSecurityStateFn)(void*, uint32_t);

/* ---- libGEA23208.so ---- */

#define GEA_READER_LIST_BYTES 1024u /* HSListReaders' buffer */
#define GEA_STATE_KEY_PRESENT 0x20u /* HSGetDevState: a key is in the reader */
#define GEA_DATE_FILE 0x21u         /* the file holding the date record */

#define GEA_OK 0u
#define GEA_ERR_INVALID_PARAMETER 1u
#define GEA_ERR_BUFFER_TOO_SMALL 2u
#define GEA_ERR_NO_READER 3u
#define GEA_ERR_NO_KEY 4u
#define GEA_ERR_FILE_NOT_FOUND 5u
#define GEA_ERR_STATE_UNREADABLE 6u

/* The date record of file GEA_DATE_FILE: sixteen bytes, eight 16-bit fields stored little-endian,
 * in this order. */
typedef struct GeaDateRecord {
  uint16_t year;
  uint16_t month; /* 1 to 12 */
  uint16_t dayOfWeek;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
} GeaDateRecord;
#ifdef __cplusplus
static_assert(sizeof(GeaDateRecord) == 16, "the date record is 16 bytes");
#else
_Static_assert(sizeof(GeaDateRecord) == 16, "the date record is 16 bytes");
#endif

/* The reader names, each ended by a NUL, the list ended by one more. `length` gives the buffer's
 * size and returns the bytes used; `count` returns the number of readers. */
uint32_t HSListReaders(char* names, uint32_t* length, uint32_t* count);
uint32_t HSGetDevState(const char* reader, uint32_t* state);
uint32_t HSConnectDev(const char* reader, void** device);
uint32_t HSBeginTransaction(void* device);
/* `length` gives the bytes wanted and returns the bytes read. */
uint32_t HSReadFile(void* device, uint32_t fileId, uint32_t offset, uint8_t* buffer, uint32_t* length);
uint32_t HSEndTransaction(void* device);
uint32_t HSDisconnectDev(void* device);

typedef uint32_t (*HSListReadersFn)(char*, uint32_t*, uint32_t*);
typedef uint32_t (*HSGetDevStateFn)(const char*, uint32_t*);
typedef uint32_t (*HSConnectDevFn)(const char*, void**);
typedef uint32_t (*HSBeginTransactionFn)(void*);
typedef uint32_t (*HSReadFileFn)(void*, uint32_t, uint32_t, uint8_t*, uint32_t*);
typedef uint32_t (*HSEndTransactionFn)(void*);
typedef uint32_t (*HSDisconnectDevFn)(void*);

#ifdef __cplusplus
}
#endif
