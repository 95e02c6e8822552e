/*
 * Gathers the fixed identity, the page's policy, the icons and the command grants into one
 * context; the asset table alone comes from the caller and is moved in.
 */
#include "config/app_context.hpp"

#include "config/identity.hpp"
#include "config/security_policy.hpp"

namespace config {

desktop::Context build_app_context(desktop::AssetTable assets) {
    desktop::Context context;
    context.product_name = product_name;
    context.identifier = identifier;
    context.version = full_version;
    context.content_security_policy = content_security_policy;
    context.default_icon_pngs = embedded_icon_pngs();
    context.allowed_commands = allowed_commands();
    context.assets = std::move(assets);
    return context;
}

}  // namespace config
