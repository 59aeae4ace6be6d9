// The records that the command client hands to the application: each a single block from vyx_malloc,
// which the matching free function gives back. Texts that the device left out are empty.
#pragma once

#include "vyx_client.h"
#include "wire/message.h"

namespace vyx {

// Each gives 0, or VYXC_ERR_NO_MEMORY and a record of null pointers and no count.
int make_dev_info(const VyxVyxtpDevInfo& in, vyxc_dev_info_t& out);
int make_rec_file_list(const VyxVyxtpAppCmdGetRecFileListResponse& in, vyxc_rec_file_list_t& out);
int make_rec_file_date_list(const VyxVyxtpAppCmdGetRecFileDateListResponse& in,
                            vyxc_rec_file_date_list_t& out);
int make_remote_config_data(const VyxVyxtpAppCmdRemoteConfigResponse& in, vyxc_remote_config_data_t& out);

// Null is ignored.
void free_dev_info(vyxc_dev_info_t* info) noexcept;
void free_rec_file_list(vyxc_rec_file_list_t* list) noexcept;
void free_rec_file_date_list(vyxc_rec_file_date_list_t* list) noexcept;
void free_remote_config_data(vyxc_remote_config_data_t* data) noexcept;

}  // namespace vyx
