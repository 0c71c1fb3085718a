/* The tool-call entry point as a C99 host calls it. */
#include <stdio.h>
#include <string.h>

#include "driver/sdk/quv_driver.h"

int quv_c_abi_call_table(const QuvDriverHandle* handle, char* failure, size_t capacity);
int32_t quv_c_start_call(const QuvDriverHandle* handle, const char* name, const char* arguments,
                         QuvAbiCompletion completion, void* user_data, QuvAbiOperation** out_operation);

static void c_ignore(void* user_data, int32_t status, QuvOwnedBuffer* result, QuvOwnedBuffer* error) {
  (void)user_data;
  (void)status;
  quv_driver_buffer_release(result);
  quv_driver_buffer_release(error);
}

struct c_case {
  int with_handle;
  int with_completion;
  const char* name;
  size_t name_len;
  const char* arguments;
  int32_t status;
  const char* error; /* the whole text, or its start when it ends in "*" */
};

int quv_c_abi_call_table(const QuvDriverHandle* handle, char* failure, size_t capacity) {
  static const struct c_case cases[] = {
      {0, 0, "click", 5, "{}", 2, "driver handle must not be null"},
      {1, 0, "click", 5, "{}", 2, "completion callback must not be null"},
      {1, 1, NULL, 0, "{}", 1, "tool name must not be empty"},
      {1, 1, NULL, 3, "{}", 2, "non-empty input used a null data pointer"},
      {1, 1, "\xff\xfe", 2, "{}", 1, "tool name must be UTF-8: *"},
      {1, 1, "click", 5, "[]", 1, "tool arguments must be a JSON object"},
      {1, 1, "click", 5, "{} {}", 1, "invalid tool arguments JSON: *"},
      {1, 1, "click", 5, "", 1, "invalid tool arguments JSON: *"},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct c_case* c = &cases[i];
    QuvAbiOperation* operation = (QuvAbiOperation*)&operation; /* must be overwritten with null */
    QuvOwnedBuffer error = {NULL, 0, 0};
    const char* arguments = c->arguments[0] ? c->arguments : NULL;
    const int32_t status =
        quv_driver_abi_call(c->with_handle ? handle : NULL, (const uint8_t*)c->name, c->name_len,
                            (const uint8_t*)arguments, strlen(c->arguments), c->with_completion ? c_ignore : NULL,
                            NULL, &operation, &error);
    const size_t want_len = strlen(c->error);
    const int prefix = want_len > 0 && c->error[want_len - 1] == '*';
    const size_t compared = prefix ? want_len - 1 : want_len;
    const int text_ok = error.len >= compared && (prefix || error.len == compared) &&
                        memcmp(error.ptr, c->error, compared) == 0;
    const int operation_ok = c->with_handle && c->with_completion ? operation == NULL : 1;
    if (status != c->status || !text_ok || !operation_ok) {
      snprintf(failure, capacity, "case %u: status %d, text \"%.*s\"%s", (unsigned)i, (int)status, (int)error.len,
               error.ptr ? (const char*)error.ptr : "", operation_ok ? "" : ", operation left set");
      quv_driver_buffer_release(&error);
      return 1;
    }
    quv_driver_buffer_release(&error);
  }
  /* A null error output is allowed: the status alone tells. */
  if (quv_driver_abi_call(NULL, NULL, 0, NULL, 0, NULL, NULL, NULL, NULL) != 2) {
    snprintf(failure, capacity, "null error output");
    return 1;
  }
  return 0;
}

int32_t quv_c_start_call(const QuvDriverHandle* handle, const char* name, const char* arguments,
                         QuvAbiCompletion completion, void* user_data, QuvAbiOperation** out_operation) {
  return quv_driver_abi_call(handle, (const uint8_t*)name, strlen(name), (const uint8_t*)arguments,
                             strlen(arguments), completion, user_data, out_operation, NULL);
}

/* An authorization host as a C host writes one: it keeps the request it was
   asked and answers with the decision its state names, or fails. */
struct quv_c_authorizer {
  int decision; /* 0 approve, 1 decline, 2 fail */
  int asked;
  char request[4096];
};

void quv_c_authorize(void* user_data, const uint8_t* request, size_t request_len, QuvAuthorizationReply* reply) {
  struct quv_c_authorizer* a = (struct quv_c_authorizer*)user_data;
  static const char key[] = "\"request_sha256\":\"";
  const size_t kept = request_len < sizeof a->request - 1 ? request_len : sizeof a->request - 1;
  const char* digest;
  char answer[200];
  memcpy(a->request, request, kept);
  a->request[kept] = '\0';
  a->asked += 1;
  digest = strstr(a->request, key);
  if (a->decision == 2 || digest == NULL) {
    static const char why[] = "the person closed the prompt";
    quv_authorization_reply(reply, 1, (const uint8_t*)why, strlen(why));
    return;
  }
  snprintf(answer, sizeof answer, "{\"decision\":\"%s\",\"request_sha256\":\"%.64s\"}",
           a->decision == 0 ? "approve" : "decline", digest + strlen(key));
  quv_authorization_reply(reply, 0, (const uint8_t*)answer, strlen(answer));
}
