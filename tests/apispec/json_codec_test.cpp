#include "apispec/json_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillpod::apispec {
namespace {

TEST(EncodeJson, TokenBodyIsCompact) {
    PostTillpodsTokenJSONRequestBody body;
    body.DeviceIdentifier = "dev \"7\"";
    EXPECT_EQ(encodeJson(body).value(), R"({"deviceIdentifier":"dev \"7\""})");
}

TEST(EncodeJson, PeripheralBodyKeepsKeyOrderAndOptionalName) {
    struct Case {
        std::optional<std::string> name;
        std::string expected;
    };
    const Case cases[] = {
        {"Star TSP100", R"({"identifier":"12-0fe6-811e","name":"Star TSP100","type":"RECEIPT_PRINTER"})"},
        {"", R"({"identifier":"12-0fe6-811e","name":"","type":"RECEIPT_PRINTER"})"},
        {std::nullopt, R"({"identifier":"12-0fe6-811e","type":"RECEIPT_PRINTER"})"},
    };
    for (const auto& c : cases) {
        PostTillpodsPeripheralsJSONRequestBody body;
        body.Identifier = "12-0fe6-811e";
        body.Name = c.name;
        body.Type = "RECEIPT_PRINTER";
        EXPECT_EQ(encodeJson(body).value(), c.expected) << c.name.value_or("(absent)");
    }
}

TEST(EncodeJson, InvalidUtf8InADeviceNameIsReplacedNotAnError) {
    PostTillpodsPeripheralsJSONRequestBody body;
    body.Identifier = "1-a-b";
    body.Name = std::string("Drawer \xff\xfe!");
    body.Type = "CASH_DRAWER";
    EXPECT_EQ(encodeJson(body).value(), "{\"identifier\":\"1-a-b\",\"name\":\"Drawer \xef\xbf\xbd\xef\xbf\xbd!\",\"type\":\"CASH_DRAWER\"}");
}

TEST(EncodeJson, FreeFormRegistrationBody) {
    EXPECT_EQ(encodeJson(PostTillpodsJSONRequestBody{}).value(), "{}");
    PostTillpodsJSONRequestBody body;
    body["b"] = 1;
    body["a"] = "x";
    EXPECT_EQ(encodeJson(body).value(), R"({"a":"x","b":1})");
}

TEST(DecodeTokenResponse, ObjectsDecode) {
    struct Case {
        const char* body;
        TillpodTokenResponse expected;
    };
    const Case cases[] = {
        {R"({"connectionString":"amqp://h","tillpodId":42,"tillpodToken":"t"})", {"amqp://h", 42, "t", std::nullopt}},
        // missing keys leave fields empty; unknown keys are ignored
        {R"({"tillpodToken":"t","extra":{"deep":[1,2]}})", {"", 0, "t", std::nullopt}},
        // "error" is read when it is a string and ignored otherwise
        {R"({"error":"authorization_pending"})", {"", 0, "", "authorization_pending"}},
        {R"({"error":"access_denied","tillpodToken":"t"})", {"", 0, "t", "access_denied"}},
        {R"({"error":5})", {"", 0, "", std::nullopt}},
        {R"({"error":{"code":"access_denied"}})", {"", 0, "", std::nullopt}},
        {R"({"error":null})", {"", 0, "", std::nullopt}},
        {"{}", {"", 0, "", std::nullopt}},
        // null values read as absent
        {R"({"connectionString":null,"tillpodId":null,"tillpodToken":null})", {"", 0, "", std::nullopt}},
        // the whole body null gives the empty record
        {"null", {"", 0, "", std::nullopt}},
        // white space around the value
        {" \r\n{\"tillpodId\":-7}\n", {"", -7, "", std::nullopt}},
        // int32 bounds
        {R"({"tillpodId":2147483647})", {"", 2147483647, "", std::nullopt}},
        {R"({"tillpodId":-2147483648})", {"", INT32_MIN, "", std::nullopt}},
        // a later duplicate wins
        {R"({"tillpodToken":"a","tillpodToken":"b"})", {"", 0, "b", std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeTillpodTokenResponse(std::string_view(c.body));
        ASSERT_TRUE(decoded.has_value()) << c.body << ": " << decoded.error().message();
        EXPECT_EQ(decoded->ConnectionString, c.expected.ConnectionString) << c.body;
        EXPECT_EQ(decoded->TillpodId, c.expected.TillpodId) << c.body;
        EXPECT_EQ(decoded->TillpodToken, c.expected.TillpodToken) << c.body;
        EXPECT_EQ(decoded->Error, c.expected.Error) << c.body;
    }
}

TEST(DecodeTokenResponse, InvalidUtf8AndLoneSurrogatesReadAsReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string body;
        std::string token;
    };
    const Case cases[] = {
        {"in a value the record ignores", "{\"note\":\"caf\xe9 \xff\",\"tillpodToken\":\"t\"}", "t"},
        {"in a key the record ignores", "{\"\xc3\":1,\"tillpodToken\":\"t\"}", "t"},
        {"escaped lone surrogate in an ignored value", R"({"note":"\ud800","tillpodToken":"t"})", "t"},
        {"bad byte in a shared value", "{\"tillpodToken\":\"a\xff" "b\"}", "a" + fffd + "b"},
        {"truncated sequence is one replacement", "{\"tillpodToken\":\"\xe2\x82x\"}", fffd + "x"},
        {"overlong form", "{\"tillpodToken\":\"\xc0\xaf\"}", fffd + fffd},
        {"encoded surrogate", "{\"tillpodToken\":\"\xed\xa0\x80\"}", fffd + fffd + fffd},
        {"above U+10FFFF", "{\"tillpodToken\":\"\xf4\x90\x80\x80\"}", fffd + fffd + fffd + fffd},
        {"sequence cut by the closing quote", "{\"tillpodToken\":\"\xf0\x9f\x98\"}", fffd},
        {"escaped lone high surrogate", R"({"tillpodToken":"\uD83Dx"})", fffd + "x"},
        {"escaped lone low surrogate", R"({"tillpodToken":"\ude00"})", fffd},
        {"escaped pair stays", R"({"tillpodToken":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
        {"valid text stays", "{\"tillpodToken\":\"\xc3\x86\xe2\x82\xac\xf0\x9f\x98\x80\"}", "\xc3\x86\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"escaped backslash before u is text", R"({"tillpodToken":"\\ud800"})", "\\ud800"},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeTillpodTokenResponse(std::string_view(c.body));
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
        EXPECT_EQ(decoded->TillpodToken, c.token) << c.name;
    }
    // The shared keys' types still decide.
    const auto wrong = decodeTillpodTokenResponse(std::string_view("{\"note\":\"\xff\",\"tillpodId\":\"7\"}"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().message().find("\"tillpodId\" must be a number"), std::string::npos);
}

TEST(DecodeTokenResponse, BadBodiesAreErrors) {
    struct Case {
        const char* body;
        const char* expectedText;
    };
    const Case cases[] = {
        {"", "decoding TillpodTokenResponse: empty body"},
        {"  \n", "decoding TillpodTokenResponse: empty body"},
        {"<html>Bad Gateway</html>", "decoding TillpodTokenResponse: body is not valid JSON (error at byte 1)"},
        {R"({"tillpodToken":"t"} trailing)", "not valid JSON"},
        {R"({"tillpodToken":"t")", "not valid JSON"},
        {"[]", "decoding TillpodTokenResponse: body must be a JSON object, not array"},
        {"\"text\"", "body must be a JSON object, not string"},
        {"17", "body must be a JSON object, not number"},
        {R"({"tillpodToken":17})", R"(decoding TillpodTokenResponse: "tillpodToken" must be a string, not number)"},
        {R"({"connectionString":{"url":"x"}})", R"("connectionString" must be a string, not object)"},
        {R"({"tillpodId":"42"})", R"("tillpodId" must be a number, not string)"},
        {R"({"tillpodId":true})", R"("tillpodId" must be a number, not boolean)"},
        {R"({"tillpodId":2147483648})", R"("tillpodId" must be a whole number in the signed 32-bit range)"},
        {R"({"tillpodId":-2147483649})", "signed 32-bit range"},
        {R"({"tillpodId":18446744073709551616})", "signed 32-bit range"},
        {R"({"tillpodId":4.5})", "signed 32-bit range"},
        {R"({"tillpodId":4.0})", "signed 32-bit range"},
        {R"({"tillpodId":1e2})", "signed 32-bit range"},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeTillpodTokenResponse(std::string_view(c.body));
        ASSERT_FALSE(decoded.has_value()) << c.body;
        EXPECT_NE(decoded.error().message().find(c.expectedText), std::string::npos)
            << c.body << " gave: " << decoded.error().message();
    }
}

TEST(DecodeTokenResponse, ErrorTextsNeverQuoteTheBody) {
    // A broken answer may still carry credentials; the error text is logged.
    for (const char* body : {R"({"connectionString":"amqp://u:s3cret@h" x})", R"({"connectionString":"amqp://u:s3cret@h)",
                             R"({"tillpodToken":["s3cret"]})", "s3cret"}) {
        const auto decoded = decodeTillpodTokenResponse(std::string_view(body));
        ASSERT_FALSE(decoded.has_value()) << body;
        EXPECT_EQ(decoded.error().message().find("s3cret"), std::string::npos) << decoded.error().message();
    }
}

TEST(DecodeAutoRegisterResponse, FieldsAndTypes) {
    const auto decoded = decodeTillpodAutoRegisterResponse(
        std::string_view(R"({"activationCode":"K7Q2XZ","deviceIdentifier":"dev-1","tillpodId":57,"storeId":3})"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->ActivationCode, "K7Q2XZ");
    EXPECT_EQ(decoded->DeviceIdentifier, "dev-1");
    EXPECT_EQ(decoded->TillpodId, 57);

    const auto wrong = decodeTillpodAutoRegisterResponse(std::string_view(R"({"activationCode":12345})"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().message().find("TillpodAutoRegisterResponse"), std::string::npos);
}

TEST(DecodePeripheralResponse, ErrorIsAbsentWhenMissingOrNull) {
    struct Case {
        const char* body;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {R"({"tillpodPeripheralId":3,"identifier":"12-0fe6-811e","name":"P","status":"AVAILABLE","type":"RECEIPT_PRINTER"})",
         std::nullopt},
        {R"({"error":null,"tillpodPeripheralId":3,"identifier":"12-0fe6-811e","name":"P","status":"AVAILABLE","type":"RECEIPT_PRINTER"})",
         std::nullopt},
        {R"({"error":"PAPERJAM","tillpodPeripheralId":3,"identifier":"12-0fe6-811e","name":"P","status":"ERROR","type":"RECEIPT_PRINTER"})",
         "PAPERJAM"},
        {R"({"error":"","tillpodPeripheralId":3,"identifier":"12-0fe6-811e","name":"P","status":"AVAILABLE","type":"RECEIPT_PRINTER"})",
         ""},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeTillpodPeripheralResponse(std::string_view(c.body));
        ASSERT_TRUE(decoded.has_value()) << c.body;
        EXPECT_EQ(decoded->Error, c.error) << c.body;
        EXPECT_EQ(decoded->TillpodPeripheralId, 3);
        EXPECT_EQ(decoded->Identifier, "12-0fe6-811e");
        EXPECT_EQ(decoded->Name, "P");
        EXPECT_EQ(decoded->Type, "RECEIPT_PRINTER");
    }
    EXPECT_FALSE(decodeTillpodPeripheralResponse(std::string_view(R"({"error":5})")).has_value());
    EXPECT_FALSE(decodeTillpodPeripheralResponse(std::string_view(R"({"tillpodPeripheralId":2147483648})")).has_value());
}

TEST(DecodeResponse, BodyErrorOfTheResponseWins) {
    Response response;
    response.status = 200;
    response.body = "{}";
    EXPECT_TRUE(decodeTillpodTokenResponse(response).has_value());
    response.bodyError = Error("response body is larger than the limit of 1048576 bytes");
    const auto decoded = decodeTillpodTokenResponse(response);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), "response body is larger than the limit of 1048576 bytes");
}

}  // namespace
}  // namespace tillpod::apispec
