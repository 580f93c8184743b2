/*
 * Carries out the operations that need more than one plain request and print: changing settings,
 * listing objects in an array, editing webhook URLs, saving a screenshot and listing USB devices.
 * Each sends its request through sendRequest, directly or by way of callAPI, and reports through
 * Output. Input that cannot become a request leaves as a ValidationError, while a failed request
 * or an error answer is printed as a failure and the function returns. Editing webhooks is a read
 * followed by a write: the list is read, changed in memory and handed whole to callPatch.
 */
#include <algorithm>
#include <fstream>
#include <system_error>

#include "cli/api/APIClient.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/TextParsing.h"
#include "common/AtomicFile.h"
#include "common/UTF8.h"

namespace zelk {

namespace {

using nlohmann::json;

// Parsing runs with exceptions off, so malformed text comes back as a discarded value. Arrays and
// bare values are refused too, because the callers look members up by key.
std::optional<json> parseObject(std::string_view text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// A member of another type counts as missing, which keeps get<std::string> from throwing on a
// number or null.
std::optional<std::string> textMember(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The objects of an array under `key`; missing, another type or non-object elements count as
// absent.
json::array_t objectList(const json& object, const char* key) {
    // Holds copies of the elements, so the list does not depend on the parsed answer staying
    // alive.
    json::array_t result;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return result;
    for (const json& element : *found) {
        if (element.is_object()) result.push_back(element);
    }
    return result;
}

// The transport, response and status lines shared by the screenshot and USB printers; the
// answer when it is a 2xx one.
const HttpResponse* successResponse(const TransportResult& result, Output& output) {
    if (result.error) {
        output.failure("❌ API error: " + *result.error);
        return nullptr;
    }
    if (!result.response) {
        output.failure("❌ Invalid HTTP response");
        return nullptr;
    }
    const long status = result.response->status;
    if (status < 200 || status > 299) {
        output.failure(httpError(bodyText(*result.response), status));
        return nullptr;
    }
    // The pointer refers into `result`, so the caller must keep that object alive while it uses
    // the response.
    return &*result.response;
}

// `urls` means something only when `succeeded` is true. An empty list with success says that no
// hooks are stored; without it, nothing is known about them.
struct WebhookRead {
    std::vector<std::string> urls;
    bool succeeded = false;
    std::optional<std::string> serverMessage;
};

WebhookRead readWebhooks(const std::string& url, const std::string& token) {
    WebhookRead read;
    const TransportResult result = sendRequest({url, token});
    if (!result.response) return read;
    const auto object = parseObject(bodyText(*result.response));
    if (!object) return read;
    // Taken before the status check below, so an error envelope sent with a status such as 404
    // still gives its words to the user.
    if (textMember(*object, "result") == "error")
        read.serverMessage = textMember(*object, "message");
    const long status = result.response->status;
    const auto list = object->find("webhookUrls");
    if (status < 200 || status > 299 || list == object->end() || !list->is_array()) return read;
    for (const json& entry : *list) {
        // One entry that is not text rejects the whole list. Skipping it would drop that entry
        // from the stored hooks when the shortened list is written back.
        if (!entry.is_string()) return WebhookRead{{}, false, read.serverMessage};
        read.urls.push_back(entry.get<std::string>());
    }
    read.succeeded = true;
    return read;
}

}  // namespace

void callPatch(const std::string& nameKey, const std::string& nameValue, const ResolvedConfig& cfg,
               const std::vector<QueryItem>& params, Output& output) {
    // The name pair alone asks for no change, so an empty list is refused before any request is
    // sent.
    if (params.empty()) throw ValidationError("Specify at least one option to change.");
    std::vector<QueryItem> items{{nameKey, nameValue}};
    items.insert(items.end(), params.begin(), params.end());
    const auto url = apiURL(cfg, "/vm/patch", items);
    if (!url) throw ValidationError("Failed to construct API URL");
    callAPI(*url, cfg.token, output);
}

void callArrayList(const std::string& path, const std::string& nameKey,
                   const std::string& nameValue, const ResolvedConfig& cfg,
                   const std::vector<QueryItem>& additionalParams, const std::string& responseKey,
                   const std::string& format, const ListFormatter& formatter, Output& output) {
    std::vector<QueryItem> items{{nameKey, nameValue}};
    items.insert(items.end(), additionalParams.begin(), additionalParams.end());
    const auto url = apiURL(cfg, path, items);
    if (!url) throw ValidationError("Failed to construct API URL");

    const TransportResult result = sendRequest({*url, cfg.token});
    const std::string text = result.response ? bodyText(*result.response) : std::string();
    // With no response this stays empty, so a transport failure ends in the same message as a body
    // that is not a JSON object.
    const auto object = result.response ? parseObject(text) : std::nullopt;
    if (!object) {
        output.failure("❌ Failed to decode response");
        return;
    }
    // The raw form can come before the envelope check, since printBody itself marks the run failed
    // for an error answer.
    if (format == "json") {
        printBody(*result.response, output);
        return;
    }
    const auto message = textMember(*object, "message");
    if (message && textMember(*object, "result") == "error") {
        output.failure("❌ " + *message);
        return;
    }
    // Elements that are not objects are dropped before the test for emptiness: ["a", 3] prints
    // "(none)" and the formatter is not called.
    const json::array_t list = objectList(*object, responseKey.c_str());
    if (list.empty()) {
        output.line("(none)");
        return;
    }
    formatter(list, output);
}

void callWebhookCommand(const std::string& nameKey, const std::string& nameValue,
                        const ResolvedConfig& cfg, const std::optional<std::string>& add,
                        const std::optional<std::string>& remove, bool clear, bool list,
                        Output& output) {
    // A URL that cannot travel as JSON text would make the whole list unwritable.
    if (!list && add && !brennix::common::isValidUTF8(*add)) {
        // json::dump throws on invalid UTF-8, so the text is checked here, before the read. With
        // `list` set, `add` is not used and needs no check.
        throw ValidationError("Webhook URL is not valid UTF-8 text; nothing changed.");
    }
    const std::string path = nameKey == "template" ? "/vm/template/full-config" : "/vm/full-config";
    const auto url = apiURL(cfg, path, {{nameKey, nameValue}});
    if (!url) throw ValidationError("Failed to construct API URL");
    const WebhookRead read = readWebhooks(*url, cfg.token);

    // A list that could not be read is no empty list; writing back a list built from nothing
    // would wipe the stored hooks, also when the run only writes the current list back.
    if (!read.succeeded) {
        if (read.serverMessage) {
            output.failure("❌ " + *read.serverMessage);
        } else if (list) {
            output.failure("❌ Failed to read current webhook URLs");
        } else {
            output.failure("❌ Failed to read current webhook URLs; nothing changed.");
        }
        return;
    }

    if (list) {
        if (read.urls.empty()) output.line("(none)");
        for (const std::string& entry : read.urls) output.line(entry);
        return;
    }

    // The order is clear, add, remove. Stored hooks A and B with add C and remove A give B and C;
    // with clear and add C only C is left. Adding a URL already present changes nothing, and a URL
    // both added and removed ends up absent.
    std::vector<std::string> urls = clear ? std::vector<std::string>{} : read.urls;
    if (add && !add->empty() && std::find(urls.begin(), urls.end(), *add) == urls.end()) {
        urls.push_back(*add);
    }
    if (remove) urls.erase(std::remove(urls.begin(), urls.end(), *remove), urls.end());

    // The route takes the whole list as one query value, for example ["B","C"], or [] to leave no
    // hooks. The quotes and brackets are percent-encoded later, when callPatch builds the URL.
    const std::string serialised = json(urls).dump();
    callPatch(nameKey, nameValue, cfg, {{"webhookUrls", serialised}}, output);
}

void callAPIScreenshot(const std::string& url, const std::string& token,
                       const std::filesystem::path& outputPath, Output& output) {
    const TransportResult result = sendRequest({url, token});
    const HttpResponse* response = successResponse(result, output);
    if (response == nullptr) return;

    // The route answers some errors (a stopped, paused or suspended machine) with status 200.
    const auto object = parseObject(response->body);
    // Matching only the start also accepts "application/json; charset=utf-8". An answer of that
    // type is never saved, whatever its "result"; the second test below catches an error envelope
    // sent under another type.
    const bool jsonAnswer = response->contentType.rfind("application/json", 0) == 0;
    if (jsonAnswer || (object && textMember(*object, "result") == "error")) {
        const auto message = object ? textMember(*object, "message") : std::nullopt;
        output.failure("❌ " + message.value_or(bodyText(*response)));
        return;
    }

    // With an error code std::filesystem::absolute reports failure here instead of throwing, and
    // the path is then used as given.
    std::error_code error;
    std::filesystem::path target = std::filesystem::absolute(outputPath, error);
    if (error) target = outputPath;
    target = target.lexically_normal();
    // The body is written byte for byte. Passing it through bodyText would replace sequences that
    // are not UTF-8 and so damage the image.
    const auto written = brennix::common::writeFileAtomically(target, response->body, 0644);
    if (!written.success) {
        output.failure("❌ Failed to save screenshot: " + written.message);
        return;
    }
    output.line("✅ Screenshot saved: " + target.string());
}

void callAPIUSBList(const std::string& url, const std::string& token, const std::string& format,
                    Output& output) {
    const TransportResult result = sendRequest({url, token});
    const HttpResponse* response = successResponse(result, output);
    if (response == nullptr) return;
    const std::string text = bodyText(*response);
    const auto object = parseObject(text);
    if (format == "json" || !object) {
        printBody(*response, output);
        return;
    }
    const auto message = textMember(*object, "message");
    if (message && textMember(*object, "result") == "error") {
        output.failure("❌ " + *message);
        return;
    }
    // Shared by both lists. A device with index 2 and name "Keyboard" prints as "  [2] Keyboard";
    // a missing or non-integer index shows as 0.
    const auto printDevices = [&](const json::array_t& devices) {
        if (devices.empty()) output.line("  (none)");
        for (const json& device : devices) {
            std::int64_t index = 0;
            if (const auto found = device.find("index");
                found != device.end() && found->is_number_integer()) {
                index = found->get<std::int64_t>();
            }
            output.line("  [" + std::to_string(index) + "] " +
                        textMember(device, "name").value_or("USB Device"));
        }
    };
    output.line("Available USB devices:");
    printDevices(objectList(*object, "available"));
    output.line("Attached to VM:");
    printDevices(objectList(*object, "attached"));
}

}  // namespace zelk
