/*
 * libfetchlib.so: the download library the update monitor loads at run time.
 *
 * Every export has C linkage and returns 0 for success; any other value is one of the
 * FETCHLIB_ERR_* codes below. A caller that loads the library with dlopen declares its function
 * pointers with the Fetch*Fn types and looks the exports up by their names.
 *
 * A download runs on a thread of its own; the caller polls query_task_info until the task state
 * is FETCHLIB_TASK_STOPPED, FETCHLIB_TASK_SUCCEEDED or FETCHLIB_TASK_FAILED, then calls stop_task
 * and delete_task. Several tasks may run at once. Every download has a time limit (one hour
 * unless set_download_time_limit says otherwise), so a task always ends.
 *
 * The usual sequence:
 *     set_listen_port(5137, 5137); init(0); register_client(0);
 *     create_new_task(url, url_len, 0, 0, 0, 0, dir, dir_len, name, name_len, &id);
 *     set_thread_num(id, 1, 60); set_report_strategy(id, 1); start_task(id);
 *     query_task_info(id, &info) ... until the state ends the task;
 *     stop_task(id); delete_task(id); uninit();
 */
#ifndef FETCHLIB_FETCHLIB_H
#define FETCHLIB_FETCHLIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(FETCHLIB_BUILDING)
#define FETCHLIB_API __attribute__((visibility("default")))
#else
#define FETCHLIB_API
#endif

/* Results of every export. */
enum {
    FETCHLIB_OK = 0,
    FETCHLIB_ERR_NOT_INITIALISED = 1, /* init has not been called, or uninit was */
    FETCHLIB_ERR_ARGUMENT = 2,        /* a null pointer, an unusable URL, directory or file name */
    FETCHLIB_ERR_NO_TASK = 3,         /* no task has that id */
    FETCHLIB_ERR_STATE = 4,           /* the task is past the point where that call applies */
    FETCHLIB_ERR_RESOURCE = 5         /* out of memory, threads or transfer handles */
};

/* Task states. 10, 11 and 12 end a task; 11 is the only success. */
enum {
    FETCHLIB_TASK_CREATED = 0,
    FETCHLIB_TASK_RUNNING = 1,
    FETCHLIB_TASK_STOPPED = 10, /* ended by stop_task, delete_task or uninit before it finished */
    FETCHLIB_TASK_SUCCEEDED = 11,
    FETCHLIB_TASK_FAILED = 12
};

/* Why a task ended in FETCHLIB_TASK_FAILED. */
enum {
    FETCHLIB_FAIL_NONE = 0,
    FETCHLIB_FAIL_NETWORK = 1,     /* name lookup, connection, TLS or a transfer cut short */
    FETCHLIB_FAIL_HTTP_STATUS = 2, /* the server answered with a status of 400 or more */
    FETCHLIB_FAIL_TIME_LIMIT = 3,  /* the download time limit ran out */
    FETCHLIB_FAIL_NO_PROGRESS = 4, /* connecting took too long or the transfer stalled */
    FETCHLIB_FAIL_FILE = 5,        /* the file could not be created, written or put in place */
    FETCHLIB_FAIL_INTERNAL = 6,
    FETCHLIB_FAIL_TOO_LARGE = 7 /* more bytes arrived than set_task_size_limit allows */
};

#define FETCHLIB_TASK_INFO_SIZE 1096
#define FETCHLIB_FILE_NAME_CAPACITY 1024
#define FETCHLIB_DEFAULT_TIME_LIMIT_SECONDS 3600u

/*
 * What query_task_info reports, 1096 bytes, little-endian, no padding. The state at byte 0, the
 * file name length at byte 56 and the file name at byte 64 are what callers rely on; the rest
 * is for diagnosis.
 */
typedef struct FetchTaskInfo {
    uint32_t state;            /*   0: FETCHLIB_TASK_* */
    uint32_t fail_reason;      /*   4: FETCHLIB_FAIL_*, 0 unless the task failed */
    uint64_t file_size;        /*   8: size announced by the server, 0 while unknown */
    uint64_t downloaded_size;  /*  16: bytes received so far */
    uint32_t http_status;      /*  24: status of the last response, 0 before one arrived */
    uint32_t transfer_error;   /*  28: libcurl result code of the transfer, 0 when none */
    uint32_t speed;            /*  32: average bytes per second since the start */
    uint32_t elapsed_ms;       /*  36: time since the start, frozen when the task ends */
    uint32_t task_id;          /*  40 */
    uint32_t thread_num;       /*  44: as given to set_thread_num */
    uint32_t stall_seconds;    /*  48: as given to set_thread_num */
    uint32_t report_strategy;  /*  52: as given to set_report_strategy */
    uint32_t file_name_length; /*  56: bytes of file_name before its terminating NUL */
    uint32_t reserved1;        /*  60 */
    char file_name[FETCHLIB_FILE_NAME_CAPACITY]; /* 64: the stored file's name, no directory */
    uint8_t reserved2[8];                        /* 1088 */
} FetchTaskInfo;

#ifdef __cplusplus
#define FETCHLIB_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define FETCHLIB_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif
FETCHLIB_STATIC_ASSERT(sizeof(FetchTaskInfo) == FETCHLIB_TASK_INFO_SIZE, "task info is 1096 bytes");
FETCHLIB_STATIC_ASSERT(offsetof(FetchTaskInfo, state) == 0, "state at byte 0");
FETCHLIB_STATIC_ASSERT(offsetof(FetchTaskInfo, file_size) == 8, "file size at byte 8");
FETCHLIB_STATIC_ASSERT(offsetof(FetchTaskInfo, downloaded_size) == 16, "downloaded at byte 16");
FETCHLIB_STATIC_ASSERT(offsetof(FetchTaskInfo, file_name_length) == 56, "name length at byte 56");
FETCHLIB_STATIC_ASSERT(offsetof(FetchTaskInfo, file_name) == 64, "file name at byte 64");
FETCHLIB_STATIC_ASSERT(offsetof(FetchTaskInfo, reserved2) == 1088, "tail at byte 1088");

/* Accepted so that callers need no change; this library opens no listening socket and
 * downloads over HTTP and HTTPS only. */
FETCHLIB_API int32_t set_listen_port(uint16_t tcp_port, uint16_t udp_port);

/* Prepares the library; flags are reserved (0). Calling it again while initialised is harmless. */
FETCHLIB_API int32_t init(uint32_t flags);

/* Announces the caller; the argument is reserved (0). Fails before init. */
FETCHLIB_API int32_t register_client(uint32_t client);

/*
 * Creates a task that downloads `url` (http:// or https://) into `directory`. Redirects are
 * followed up to five times; a download that starts over https follows only redirects to https. The
 * file is stored as `directory` + `file_name` (a '/' is put between them when `directory` does not
 * end in one); an empty `file_name` takes the last path segment of the URL. A file name must be a
 * plain name: no '/' or '\\', not "." or "..", at most 255 bytes. The referer and cookie, when not
 * empty, are sent with the request. Strings are given with their lengths and need no terminating
 * NUL. The data goes to a hidden file in the same directory first and is renamed to the file name
 * only when the whole body arrived, so a failed or stopped task never leaves a partial file
 * under that name. The file gets the mode of a newly created file (0666 less the umask).
 */
FETCHLIB_API int32_t create_new_task(const char* url, uint32_t url_length, const char* referer,
                                     uint32_t referer_length, const char* cookie,
                                     uint32_t cookie_length, const char* directory,
                                     uint32_t directory_length, const char* file_name,
                                     uint32_t file_name_length, uint32_t* task_id);

/*
 * Before start_task. A task uses one connection whatever `thread_num` (at least 1) says.
 * `stall_seconds`, when not 0, fails the task (FETCHLIB_FAIL_NO_PROGRESS) once that many seconds
 * pass with less than one byte per second arriving.
 */
FETCHLIB_API int32_t set_thread_num(uint32_t task_id, uint32_t thread_num, uint32_t stall_seconds);

/* Before start_task. Kept and reported back in the task information; progress is always
 * reported the same way. */
FETCHLIB_API int32_t set_report_strategy(uint32_t task_id, uint32_t strategy);

/* Starts the download on its own thread; once per task. */
FETCHLIB_API int32_t start_task(uint32_t task_id);

/* Fills `info` completely (unused bytes zero). */
FETCHLIB_API int32_t query_task_info(uint32_t task_id, FetchTaskInfo* info);

/* Ends the task: a task not yet ended becomes FETCHLIB_TASK_STOPPED and its partial data is
 * removed. Returns once its thread has finished. An ended task keeps its state. */
FETCHLIB_API int32_t stop_task(uint32_t task_id);

/* Stops the task if needed and forgets it; its id is not used again until uninit. */
FETCHLIB_API int32_t delete_task(uint32_t task_id);

/* Stops and deletes every task and releases the transfer library; call it before dlclose. */
FETCHLIB_API int32_t uninit(void);

/*
 * The time limit of a whole download, in seconds, for tasks started after the call; 0 restores
 * the default of one hour. A task that has not finished within its limit ends in
 * FETCHLIB_TASK_FAILED with FETCHLIB_FAIL_TIME_LIMIT. The setting lasts until the library is
 * unloaded. Callers should look this export up and go on without it when it is missing.
 */
FETCHLIB_API int32_t set_download_time_limit(uint32_t seconds);

/*
 * Before start_task. The most bytes the task may receive; 0 (the default) sets no bound. The
 * transfer ends as soon as the body passes the bound (or announces a larger size), with
 * FETCHLIB_TASK_FAILED and FETCHLIB_FAIL_TOO_LARGE, so a server cannot fill the disk with a file
 * larger than the caller expects. Callers should look this export up and go on without it when
 * it is missing.
 */
FETCHLIB_API int32_t set_task_size_limit(uint32_t task_id, uint64_t max_bytes);

/*
 * Before start_task. An https download trusts the certificate authorities in the PEM file at
 * `path` instead of the system's store (an update server with a private authority). An empty
 * path restores the system's store. Callers should look this export up; without it only the
 * system's store is trusted.
 */
FETCHLIB_API int32_t set_task_ca_file(uint32_t task_id, const char* path, uint32_t path_length);

typedef int32_t (*FetchSetListenPortFn)(uint16_t, uint16_t);
typedef int32_t (*FetchInitFn)(uint32_t);
typedef int32_t (*FetchRegisterClientFn)(uint32_t);
typedef int32_t (*FetchCreateNewTaskFn)(const char*, uint32_t, const char*, uint32_t, const char*,
                                        uint32_t, const char*, uint32_t, const char*, uint32_t,
                                        uint32_t*);
typedef int32_t (*FetchSetThreadNumFn)(uint32_t, uint32_t, uint32_t);
typedef int32_t (*FetchSetReportStrategyFn)(uint32_t, uint32_t);
typedef int32_t (*FetchStartTaskFn)(uint32_t);
typedef int32_t (*FetchQueryTaskInfoFn)(uint32_t, FetchTaskInfo*);
typedef int32_t (*FetchStopTaskFn)(uint32_t);
typedef int32_t (*FetchDeleteTaskFn)(uint32_t);
typedef int32_t (*FetchUninitFn)(void);
typedef int32_t (*FetchSetDownloadTimeLimitFn)(uint32_t);
typedef int32_t (*FetchSetTaskSizeLimitFn)(uint32_t, uint64_t);
typedef int32_t (*FetchSetTaskCaFileFn)(uint32_t, const char*, uint32_t);

#ifdef __cplusplus
}
#endif

#endif /* FETCHLIB_FETCHLIB_H */
