// The clipboard side of the RDP test server: FreeRDP's cliprdr server, what
// the client sends on it recorded, and script lines that copy on the server
// side, ask for the client's data and file contents and wait for answers.
//
// Script lines:
//   clip_offer FORMAT DATA [FORMAT DATA]...  announce these formats, answering
//        later data requests with DATA; FORMAT is ID or ID/NAME, DATA a field
//        of the shell messages (hex:, fill:, str:) or utf16:TEXT (UTF-16LE,
//        '_' for a space, with its terminator), or none (requests for it
//        fail)
//   clip_request ID                          ask the client for format ID
//   clip_contents STREAM INDEX FLAGS LENGTH  ask for file contents
//   clip_hold / clip_release                 keep the client's data requests
//                                            unanswered / answer them
//   clip_wait WHAT [COUNT]                   until COUNT records of WHAT
//   clip_wait_file PATH                      until the file exists
//   clip_wait_list IDS                       until a client list is exactly IDS
//                                            ("13,1"; "-" for the empty list)
// Records ({"event":"cliprdr","what":...}):
//   "capabilities","flags":F
//   "format_list","formats":N,"ids":[..],"names":[..]
//   "format_list_response","ok":B
//   "data_request","format":ID
//   "data","ok":B,"length":N,"body":HEX       (body: at most 4096 bytes)
//   "contents","stream":S,"ok":B,"length":N,"body":HEX
#pragma once

#include <freerdp/freerdp.h>

#include <cstdint>
#include <string>
#include <vector>

struct CliprdrSide;

using CliprdrRecordFn = void (*)(const std::string& line);
using CliprdrEncodeFn = bool (*)(const std::string& field, std::vector<uint8_t>* out);

// Null when the client has not joined the channel or the server cannot start.
CliprdrSide* CliprdrSideStart(HANDLE vcm, rdpContext* context, CliprdrRecordFn record,
                              CliprdrEncodeFn encode);
void CliprdrSideStop(CliprdrSide* side);
// Whether `words` is a clipboard line, and then whether it is well formed.
bool CliprdrIsScriptLine(const std::vector<std::string>& words, bool* valid);
// Plays one clipboard line; false while it waits.
bool CliprdrPlay(CliprdrSide* side, const std::vector<std::string>& words);
