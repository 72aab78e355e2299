/*
 * libsetupkit.so: what an installer calls while it installs, upgrades or removes the system.
 *
 * Every export has C linkage and an undecorated name, takes plain pointers to 8-bit character
 * buffers and returns a 32-bit signed result. Failures are also shown to the user in a message
 * box (on the terminal, or on standard error when no one is at it), so an installer only needs
 * the results. The exports are meant for one installer thread.
 *
 * Services: TarnDistServer (distnode) and TarnDistServerUpdate (updwatch), in the service
 * manager under $TARN_SCM_DIR.
 *     install_*   0 installed or already present; -1 manager not opened; -2 another service has
 *                 the display name; -4 any other creation failure
 *     start_*     0 running (started, or already running); -1 manager not opened; -2 service
 *                 not opened; -3 start refused; -4 status query failed; -6 waiting failed (a
 *                 query failed, or the service stopped during its start-up); -10 time-out
 *     stop_*      0 stopped; -1; -2 service not opened; -3 status query failed; -5 stop failed;
 *                 -10 time-out
 *     unstall_*   0 removed; -1 manager not opened, or (not for unstall_distserver, which
 *                 returns 0 then) the service is not there; -2 removal failed
 * The un_ variants are the uninstaller's: they also report a missing service in a message box.
 *
 * Desktop programs (windows of the X display in $DISPLAY):
 *     QuitVod          0 and "succeed" once the desktop client "Tarn5" is closed and every
 *                      "Tarn VOD Player" window has been sent message 1528; 1 and "cancel" or
 *                      "" otherwise. The buffer takes at least 8 bytes.
 *     Quitdistm, Quitdistmonitor
 *                      0 once no publishing console window is left; both ask the user first.
 *     GetSetupPath     always 0; writes the client's program directory into a buffer of at
 *                      least SETUPKIT_PATH_CAPACITY bytes, or leaves it as it was.
 *     FinishSetup      always 0.
 */
#ifndef SETUPKIT_SETUPKIT_H
#define SETUPKIT_SETUPKIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(SETUPKIT_BUILDING)
#define SETUPKIT_API __attribute__((visibility("default")))
#else
#define SETUPKIT_API
#endif

#define SETUPKIT_PATH_CAPACITY 260
#define SETUPKIT_RESULT_CAPACITY 8

/* The window message sent to player windows: an X ClientMessage of the type (atom) named
 * SETUPKIT_WINDOW_MESSAGE_ATOM, format 32, data.l = { message, wparam, lparam }. */
#define SETUPKIT_WINDOW_MESSAGE_ATOM "TARN_WINDOW_MESSAGE"
#define SETUPKIT_PLAYER_MESSAGE 1528

SETUPKIT_API int32_t install_distserver(const char* binary_path);
SETUPKIT_API int32_t install_distupdateserver(const char* binary_path);
SETUPKIT_API int32_t start_distserver(void);
SETUPKIT_API int32_t start_distupdateserver(void);
SETUPKIT_API int32_t stop_distserver(void);
SETUPKIT_API int32_t un_stop_distserver(void);
SETUPKIT_API int32_t stop_distupdateserver(void);
SETUPKIT_API int32_t un_stop_distupdateserver(void);
SETUPKIT_API int32_t unstall_distserver(void);
SETUPKIT_API int32_t un_unstall_distserver(void);
SETUPKIT_API int32_t unstall_distupdateserver(void);
SETUPKIT_API int32_t un_unstall_distupdateserver(void);
SETUPKIT_API int32_t QuitVod(char* result);
SETUPKIT_API int32_t Quitdistm(void);
SETUPKIT_API int32_t Quitdistmonitor(void);
SETUPKIT_API int32_t GetSetupPath(char* path);
SETUPKIT_API int32_t FinishSetup(void);

typedef int32_t (*SetupKitPathFn)(const char*);
typedef int32_t (*SetupKitVoidFn)(void);
typedef int32_t (*SetupKitBufferFn)(char*);

#ifdef __cplusplus
}
#endif

#endif
