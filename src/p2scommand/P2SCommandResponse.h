#pragma once
// The one-byte answer of a hub to a name-identified command: "REPORTRCLISTRESP",
// "STATCIDDOWNRESP", "UNSTATCIDDOWNRESP", "INSERTSERVERRESP".
#include <cstdint>
#include <string>
#include <utility>

#include "p2scommand/P2SCommand.h"

namespace tarn {

class P2SCommandResponse : public P2SCommand {
public:
    static constexpr int kTypeId = 60;

    explicit P2SCommandResponse(std::string name, int type_id = kTypeId)
        : P2SCommandResponse(std::move(name), type_id, "P2SCommandResponse") {}

    std::string cmd_name() const override { return m_name; }
    int cmd_typeid() const override { return m_type_id; }
    bool decode_parameters(const uint8_t* bytes, uint32_t length) override;
    // Responses are only received.
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    uint8_t m_is_succ = 0;

protected:
    // The answers that only differ in their class log through a logger of that name, with the
    // name in front of their messages.
    P2SCommandResponse(std::string name, int type_id, const char* class_name)
        : m_name(std::move(name)), m_type_id(type_id), m_class_name(class_name) {}

    void describe_fields(std::ostream& out) const override;

private:
    std::string m_name;
    int m_type_id;
    const char* m_class_name;
};

}  // namespace tarn
