#include "platform/name_rules.h"

const name_rules posix_name_rules = {
    /*backslash_separates=*/false,
    /*has_drives=*/false,
    /*shell_expands_wildcards=*/true,
    /*ignores_case=*/false,
    /*is_lead_byte=*/nullptr,
    /*part_capacity=*/256,
    /*counts_utf16_units=*/false,
    /*max_pattern_length=*/max_pattern_bytes,
};

const name_rules windows_name_rules_without_dbcs = {
    /*backslash_separates=*/true,
    /*has_drives=*/true,
    /*shell_expands_wildcards=*/false,
    /*ignores_case=*/true,
    /*is_lead_byte=*/nullptr,
    /*part_capacity=*/max_name_bytes + 1,
    /*counts_utf16_units=*/true,
    /*max_pattern_length=*/max_name_units,
};
