// Where the service client finds the API address: the product
// configuration's `account_url`. The configuration-file manager implements it.
#pragma once

#include <string>

namespace core {

class AccountUrlSource {
public:
    virtual ~AccountUrlSource() = default;
    virtual std::string account_url() const = 0;
};

}  // namespace core
