#ifndef TESSARK_EXPORT_H_
#define TESSARK_EXPORT_H_

/* Marks what the shared library exports; everything else is built hidden. */
#if defined(_WIN32)
#if defined(TSRK_BUILDING_LIBRARY)
#define TSRK_API __declspec(dllexport)
#else
#define TSRK_API __declspec(dllimport)
#endif
#else
#define TSRK_API __attribute__((visibility("default")))
#endif

#endif /* TESSARK_EXPORT_H_ */
