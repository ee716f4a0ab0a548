// The shared sign-in record: what reads as a record is valid, and writes and reads back the same.
#include "shared-signin/record.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto record = shared_signin::parse_shared_record(fuzz::as_text(data, size));
    if (!record)
        return 0;
    fuzz::require(shared_signin::is_valid_user_id(record->user_id), "valid user id");
    fuzz::require(shared_signin::is_valid_refresh_token(record->refresh_token), "valid refresh token");
    auto again = shared_signin::parse_shared_record(shared_signin::shared_record_to_json(*record));
    fuzz::require(again.has_value(), "a written record reads back");
    fuzz::require(again->v == record->v && again->user_id == record->user_id
            && again->refresh_token == record->refresh_token && again->updated_at == record->updated_at,
        "the same record");
    return 0;
}
