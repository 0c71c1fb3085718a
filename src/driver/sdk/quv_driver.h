/* The C-shaped entry points of the driver core, as a C host sees them:
   status codes, owned byte buffers and a completion callback. The library's
   own driver handle calls them; no program exports them. */
#ifndef QUV_DRIVER_H
#define QUV_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Text across the boundary: pointer, length, capacity; empty is all zero.
   The host owns what it receives and gives it back to
   quv_driver_buffer_release. */
typedef struct QuvOwnedBuffer {
  uint8_t* ptr;
  size_t len;
  size_t cap;
} QuvOwnedBuffer;

typedef struct QuvDriverHandle QuvDriverHandle;
typedef struct QuvAbiOperation QuvAbiOperation;

/* Called once per started operation, on an executor thread: status 0 with
   the result's JSON text, else the error text. The callback owns both
   buffers. */
typedef void (*QuvAbiCompletion)(void* user_data, int32_t status, QuvOwnedBuffer* result, QuvOwnedBuffer* error);

#define QUV_HIDDEN __attribute__((visibility("hidden")))

/* The registry's listing, {"tools":[...]} with its versions beside, as
   compact JSON. */
QUV_HIDDEN int32_t quv_driver_tools_list_json(const QuvDriverHandle* handle, QuvOwnedBuffer* out_json,
                                              QuvOwnedBuffer* out_error);
/* The metadata document, its members in their fixed order. */
QUV_HIDDEN int32_t quv_driver_metadata_json(const QuvDriverHandle* handle, QuvOwnedBuffer* out_json,
                                            QuvOwnedBuffer* out_error);
/* Gives a buffer back; it is then empty. */
QUV_HIDDEN void quv_driver_buffer_release(QuvOwnedBuffer* buffer);

/* Starts a tool call: the arguments are one JSON object, passed to the
   engine as they are. */
QUV_HIDDEN int32_t quv_driver_abi_call(const QuvDriverHandle* handle, const uint8_t* name, size_t name_len,
                                       const uint8_t* arguments, size_t arguments_len, QuvAbiCompletion completion,
                                       void* user_data, QuvAbiOperation** out_operation, QuvOwnedBuffer* out_error);
/* Ends a running operation with status 5; after its completion, nothing. */
QUV_HIDDEN void quv_driver_operation_cancel(QuvAbiOperation* operation);
/* Gives the handle back; the operation still completes. */
QUV_HIDDEN void quv_driver_operation_release(QuvAbiOperation* operation);

typedef struct QuvTrustedSession QuvTrustedSession;

/* Opens a trusted session on the runtime from AbiTrustedSessionOptions
   JSON; the host gives it back to quv_trusted_session_release. */
QUV_HIDDEN int32_t quv_trusted_session_abi_open(const QuvDriverHandle* handle, const uint8_t* options,
                                                size_t options_len, QuvTrustedSession** out_session,
                                                QuvOwnedBuffer* out_error);
/* A call bound to the session: its public session is put in, or must be
   the session's own. */
QUV_HIDDEN int32_t quv_session_abi_call(const QuvTrustedSession* session, const uint8_t* name, size_t name_len,
                                        const uint8_t* arguments, size_t arguments_len, QuvAbiCompletion completion,
                                        void* user_data, QuvAbiOperation** out_operation, QuvOwnedBuffer* out_error);
/* Ends the session's authorization and frees the handle. */
QUV_HIDDEN void quv_trusted_session_release(QuvTrustedSession* session);

/* An embedding host's authorization host. The driver asks it about each
   protected operation a person must allow: the request is the JSON text of
   a "quv-driver-authorization-request-v1" record, readable during the call
   only. The host answers once through quv_authorization_reply, during the
   call or later from any thread; a request left unanswered lapses at its
   "expires_unix_ms". */
typedef struct QuvAuthorizationReply QuvAuthorizationReply;
typedef void (*QuvAuthorizationCallback)(void* user_data, const uint8_t* request, size_t request_len,
                                         QuvAuthorizationReply* reply);
/* Status 0 with the decision's JSON text,
   {"decision":"approve"|"decline"|"cancel","request_sha256":"<the request's>"};
   any other status with the text of why the host could not decide. Frees
   the reply. */
QUV_HIDDEN void quv_authorization_reply(QuvAuthorizationReply* reply, int32_t status, const uint8_t* text,
                                        size_t text_len);

#ifdef __cplusplus
}
#endif

#endif
