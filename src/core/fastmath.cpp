#include "core/fastmath.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/double_double.hpp"
#include "core/vectorize.hpp"

namespace velmora::core {

namespace {

// atan(k / 64) for k = 0..64 as unevaluated sums hi + lo (200-bit reference),
// split in two arrays so that vector code can gather each part.
constexpr double kAtanHi[65] = {
    0x0.0p+0,
    0x1.fff555bbb729bp-7,
    0x1.ffd55bba97625p-6,
    0x1.7fb818430da2ap-5,
    0x1.ff55bb72cfdeap-5,
    0x1.3f59f0e7c559dp-4,
    0x1.7ee182602f10fp-4,
    0x1.be39ebe6f07c3p-4,
    0x1.fd5ba9aac2f6ep-4,
    0x1.1e1fafb043727p-3,
    0x1.3d6eee8c6626cp-3,
    0x1.5c9811e3ec26ap-3,
    0x1.7b97b4bce5b02p-3,
    0x1.9a6a8e96c8626p-3,
    0x1.b90d7529260a2p-3,
    0x1.d77d5df205736p-3,
    0x1.f5b75f92c80ddp-3,
    0x1.09dc597d86362p-2,
    0x1.18bf5a30bf178p-2,
    0x1.278372057ef46p-2,
    0x1.362773707ebccp-2,
    0x1.44aa436c2af0ap-2,
    0x1.530ad9951cd4ap-2,
    0x1.614840309cfe2p-2,
    0x1.6f61941e4def1p-2,
    0x1.7d5604b63b3f7p-2,
    0x1.8b24d394a1b25p-2,
    0x1.98cd5454d6b18p-2,
    0x1.a64eec3cc23fdp-2,
    0x1.b3a911da65c6cp-2,
    0x1.c0db4c94ec9f0p-2,
    0x1.cde53432c1351p-2,
    0x1.dac670561bb4fp-2,
    0x1.e77eb7f175a34p-2,
    0x1.f40dd0b541418p-2,
    0x1.0039c73c1a40cp-1,
    0x1.0657e94db30d0p-1,
    0x1.0c6145b5b43dap-1,
    0x1.1255d9bfbd2a9p-1,
    0x1.1835a88be7c13p-1,
    0x1.1e00babdefeb4p-1,
    0x1.23b71e2cc9e6ap-1,
    0x1.2958e59308e31p-1,
    0x1.2ee628406cbcap-1,
    0x1.345f01cce37bbp-1,
    0x1.39c391cd4171ap-1,
    0x1.3f13fb89e96f4p-1,
    0x1.445065b795b56p-1,
    0x1.4978fa3269ee1p-1,
    0x1.4e8de5bb6ec04p-1,
    0x1.538f57b89061fp-1,
    0x1.587d81f732fbbp-1,
    0x1.5d58987169b18p-1,
    0x1.6220d115d7b8ep-1,
    0x1.66d663923e087p-1,
    0x1.6b798920b3d99p-1,
    0x1.700a7c5784634p-1,
    0x1.748978fba8e0fp-1,
    0x1.78f6bbd5d315ep-1,
    0x1.7d528289fa093p-1,
    0x1.819d0b7158a4dp-1,
    0x1.85d69576cc2c5p-1,
    0x1.89ff5ff57f1f8p-1,
    0x1.8e17aa99cc05ep-1,
    0x1.921fb54442d18p-1};
constexpr double kAtanLo[65] = {
    0x0.0p+0,
    -0x1.220c39d4dff50p-61,
    -0x1.5ec431444912cp-60,
    -0x1.86ef8f794f105p-63,
    -0x1.c934d86d23f1dp-60,
    0x1.ac4ce285df847p-58,
    -0x1.cfb654c0c3d98p-58,
    0x1.f7b8f29a05987p-58,
    -0x1.cd37686760c17p-59,
    -0x1.b485914dacf8cp-59,
    0x1.61a3b0ce9281bp-57,
    -0x1.054ab2c010f3dp-58,
    0x1.347b0b4f881cap-58,
    0x1.cf601e7b4348ep-59,
    0x1.17b10d2e0e5abp-61,
    0x1.c648d1534597ep-57,
    0x1.8ab6e3cf7afbdp-57,
    0x1.62e47390cb865p-56,
    0x1.30ca4748b1bf9p-57,
    -0x1.077cdd36dfc81p-56,
    -0x1.963a544b672d8p-57,
    -0x1.5d5e43c55b3bap-56,
    -0x1.2566480884082p-57,
    -0x1.a725715711f00p-56,
    -0x1.c63aae6f6e918p-56,
    0x1.69c885c2b249ap-56,
    0x1.b6d0ba3748fa8p-56,
    0x1.9e6c988fd0a77p-56,
    -0x1.24dec1b50b7ffp-56,
    0x1.ae187b1ca5040p-56,
    -0x1.cc1ce70934c34p-56,
    -0x1.a2cfa4418f1adp-56,
    0x1.a2b7f222f65e2p-56,
    0x1.0e53dc1bf3435p-56,
    -0x1.a3992dc382a23p-57,
    -0x1.b32c949c9d593p-55,
    -0x1.d5b495f6349e6p-56,
    0x1.974fa13b5404fp-58,
    -0x1.2bdaee1c0ee35p-58,
    0x1.c621cec00c301p-55,
    -0x1.928df287a668fp-58,
    0x1.c421c9f38224ep-57,
    -0x1.09e73b0c6c087p-56,
    0x1.c5d5e9ff0cf8dp-55,
    0x1.1021137c71102p-55,
    -0x1.2304331d8bf46p-55,
    0x1.ecf8b492644f0p-56,
    -0x1.f76d0163f79c8p-56,
    0x1.2419a87f2a458p-56,
    0x1.4a33dbeb3796cp-55,
    -0x1.1bb74abda520cp-55,
    -0x1.5e5c9d8c5a950p-56,
    0x1.0028e4bc5e7cap-57,
    -0x1.2b785350ee8c1p-57,
    -0x1.6ea6febe8bbbap-56,
    -0x1.a80386188c50ep-55,
    -0x1.8c34d25aadef6p-56,
    0x1.7b2a6165884a1p-59,
    0x1.406a089803740p-55,
    0x1.560821e2f3aa9p-55,
    -0x1.bf76229d3b917p-56,
    0x1.6b66e7fc8b8c3p-57,
    -0x1.55b9a5e177a1bp-55,
    -0x1.ec182ab042f61p-56,
    0x1.1a62633145c07p-55};

// sin(j / 64) and cos(j / 64) for j = 0..52 as hi + lo (200-bit reference).
constexpr double kSinHi[53] = {
    0x0.0p+0,
    0x1.fffaaaaeeeed5p-7,
    0x1.ffeaaaeeee86fp-6,
    0x1.7fdc01032fba9p-5,
    0x1.ffaaaeeed4edbp-5,
    0x1.3facb12d1755bp-4,
    0x1.7f701032550e4p-4,
    0x1.bf1b78568391dp-4,
    0x1.feaaeee86ee36p-4,
    0x1.1f0d3d7afceafp-3,
    0x1.3eb312c5d66cbp-3,
    0x1.5e44fcfa126f3p-3,
    0x1.7dc102fbaf2b5p-3,
    0x1.9d252d0cec312p-3,
    0x1.bc6f84edc6199p-3,
    0x1.db9e15fb5a5d0p-3,
    0x1.faaeed4f31577p-3,
    0x1.0cd00cef36436p-2,
    0x1.1c37d64c6b876p-2,
    0x1.2b8ddc43eb49fp-2,
    0x1.3ad129769d3d8p-2,
    0x1.4a00c9b0f3d20p-2,
    0x1.591bc9fa2f597p-2,
    0x1.682138a38d7f7p-2,
    0x1.7710255764214p-2,
    0x1.85e7a12826949p-2,
    0x1.94a6be9f546c5p-2,
    0x1.a34c91cc50ccap-2,
    0x1.b1d8305321617p-2,
    0x1.c048b17b140a3p-2,
    0x1.ce9d2e3d4a51fp-2,
    0x1.dcd4c15329c9ap-2,
    0x1.eaee8744b05f0p-2,
    0x1.f8e99e76abc97p-2,
    0x1.0362939c69955p-1,
    0x1.0a4021e9e1001p-1,
    0x1.110d0c4b69c3bp-1,
    0x1.17c8e5f2eedb0p-1,
    0x1.1e7343236574cp-1,
    0x1.250bb93788bbbp-1,
    0x1.2b91dea88421ep-1,
    0x1.32054b148bc4fp-1,
    0x1.386597456282bp-1,
    0x1.3eb25d36cd53ap-1,
    0x1.44eb381cf386bp-1,
    0x1.4b0fc46aab761p-1,
    0x1.511f9fd7b351cp-1,
    0x1.571a6966d59b3p-1,
    0x1.5cffc16bf8f0dp-1,
    0x1.62cf49921ac79p-1,
    0x1.6888a4e134b2fp-1,
    0x1.6e2b77c40bde1p-1,
    0x1.73b7680dea578p-1};
constexpr double kSinLo[53] = {
    0x0.0p+0,
    -0x1.2ab639a9f0776p-63,
    -0x1.cd406fb224ae2p-60,
    -0x1.599bdf46e997ap-59,
    -0x1.2d16d32684b69p-59,
    -0x1.921915299468bp-58,
    0x1.afc2d1800501ap-60,
    0x1.e91841dea4cc8p-58,
    -0x1.afcb2bcc6f03bp-59,
    -0x1.6ef95099769a5p-57,
    0x1.47d666b66cb91p-57,
    -0x1.6f443063f89b6p-57,
    0x1.5ab50e23c97c3p-59,
    0x1.9c43d80b1137dp-58,
    0x1.9c1a56a7b0cabp-57,
    -0x1.32e20d6cc6fc2p-57,
    -0x1.15d88508e32b8p-57,
    -0x1.9fb0a0c93e2b4p-56,
    0x1.46076fe0dcff4p-56,
    0x1.1553899f2d807p-57,
    0x1.03d550487839ap-63,
    0x1.823ba6bb08eadp-56,
    0x1.7c74bac3fe0cbp-57,
    -0x1.d889202444aadp-56,
    -0x1.6ead7314bb6cep-57,
    0x1.8a40e9b5face0p-56,
    -0x1.69ce13e683f58p-56,
    -0x1.a310e3b50cecdp-58,
    -0x1.ae242cb99f519p-56,
    0x1.19fe6757e9fa7p-57,
    -0x1.2fc8a12dae298p-57,
    0x1.0d4c6e171fd9ap-56,
    -0x1.789b43c9b027dp-58,
    0x1.9d950af2d00a3p-58,
    -0x1.2d8cd78397b01p-55,
    -0x1.6f643a13914f6p-55,
    0x1.d918998809981p-55,
    0x1.35e57102e2488p-57,
    0x1.22a3fa4f41d5ap-56,
    0x1.ea3d02457bccep-56,
    -0x1.fa371db216ab0p-55,
    0x1.f6b42095a135bp-55,
    -0x1.10fada93b07a8p-56,
    -0x1.be570e1570fc0p-58,
    -0x1.3ed6c1e6a5505p-55,
    0x1.0da05738cc59cp-61,
    -0x1.5c0e861c48831p-55,
    0x1.c843b4d0fb197p-58,
    0x1.96cb370eb578ap-55,
    -0x1.edd9855b6241ap-55,
    -0x1.6b7d37644d5e6p-55,
    -0x1.0e729857fad53p-56,
    -0x1.2248306dc12a2p-56};
constexpr double kCosHi[53] = {
    0x1.0000000000000p+0,
    0x1.fff000155549fp-1,
    0x1.ffc00155527d3p-1,
    0x1.ff7006bfdf99fp-1,
    0x1.ff0015549f4d3p-1,
    0x1.fe7034129ef6fp-1,
    0x1.fdc06bf7e6b9bp-1,
    0x1.fcf0c800e99b1p-1,
    0x1.fc015527d5bd3p-1,
    0x1.faf22263c4bd3p-1,
    0x1.f9c340a7cc428p-1,
    0x1.f874c2e1eecf6p-1,
    0x1.f706bdf9ece1cp-1,
    0x1.f57948cff6797p-1,
    0x1.f3cc7c3b3d16ep-1,
    0x1.f20073086649fp-1,
    0x1.f01549f7deea1p-1,
    0x1.ee0b1fbc0f11cp-1,
    0x1.ebe214f76efa8p-1,
    0x1.e99a4c3a7cd83p-1,
    0x1.e733ea0193d40p-1,
    0x1.e4af14b2a449cp-1,
    0x1.e20bf49acd6c1p-1,
    0x1.df4ab3ebd875ep-1,
    0x1.dc6b7eb995912p-1,
    0x1.d96e82f71a9dcp-1,
    0x1.d653f073e4040p-1,
    0x1.d31bf8d8d7c06p-1,
    0x1.cfc6cfa52ad9fp-1,
    0x1.cc54aa2b2972ep-1,
    0x1.c8c5bf8ce1a84p-1,
    0x1.c51a48b8b175ep-1,
    0x1.c1528065b7d50p-1,
    0x1.bd6ea310294f5p-1,
    0x1.b96eeef58840ep-1,
    0x1.b553a410c104ep-1,
    0x1.b11d04162a4c6p-1,
    0x1.accb526f69de5p-1,
    0x1.a85ed4373e02dp-1,
    0x1.a3d7d0352bdcfp-1,
    0x1.9f368ed912f85p-1,
    0x1.9a7b5a36a6514p-1,
    0x1.95a67e00cb1fdp-1,
    0x1.90b84784ddaf7p-1,
    0x1.8bb105a5dc900p-1,
    0x1.869108d77a6c6p-1,
    0x1.8158a31916d5dp-1,
    0x1.7c0827f09e54fp-1,
    0x1.769fec655211fp-1,
    0x1.712046fa77678p-1,
    0x1.6b898fa9efb5dp-1,
    0x1.65dc1fdeb8cbap-1,
    0x1.6018526f563dfp-1};
constexpr double kCosLo[53] = {
    0x0.0p+0,
    0x1.28a28a03a5ef3p-55,
    -0x1.3b54492d89b5bp-55,
    -0x1.8b3b560648d5fp-56,
    0x1.328387b99426fp-55,
    -0x1.cbf4337c96f97p-57,
    0x1.31902b535f8dbp-55,
    0x1.ea3d786d186acp-57,
    0x1.b68f35094efb8p-55,
    -0x1.52ace133a2769p-58,
    0x1.c5b6b063b7462p-55,
    -0x1.c6514e1332b16p-55,
    -0x1.698c80c36dcb4p-55,
    0x1.e3a0d3e03b1d4p-57,
    -0x1.21a3ad28a3494p-57,
    0x1.b940416c1984bp-56,
    0x1.d3c1e99e5cafdp-55,
    -0x1.bfd2380bbc3b1p-59,
    -0x1.02f9f12ba543ep-55,
    -0x1.2264b1bc53ce8p-55,
    -0x1.6428b3546ce13p-55,
    -0x1.68ca02e8a6833p-55,
    -0x1.660aec7ef636bp-58,
    -0x1.e2d8a7e6736c4p-55,
    0x1.4b364776dcd35p-58,
    0x1.ff61bd5d2039dp-55,
    -0x1.76236434bec37p-55,
    0x1.e60dd3089cbddp-56,
    0x1.8b5b5508f2a0dp-55,
    0x1.4ee162ba83a98p-57,
    0x1.ab3d1a1590123p-56,
    -0x1.1bbb43b9aa880p-57,
    -0x1.892111312e828p-55,
    0x1.31bbcc88c109dp-56,
    0x1.45a3cc78fade0p-58,
    0x1.8ff7947027a15p-58,
    0x1.1dd561efbc0c2p-56,
    0x1.8fb6a8dd6b6ccp-55,
    0x1.9be06385ec792p-57,
    -0x1.68dbaeca19669p-55,
    -0x1.1d200c5791606p-55,
    0x1.722cfcc9fa7a9p-55,
    -0x1.0befda21f862dp-55,
    -0x1.0feb10ab93b87p-56,
    0x1.863e03e9474c1p-55,
    0x1.338ffe2bfe9ddp-56,
    -0x1.de8b90b8228dep-57,
    -0x1.c73d6d72aee68p-57,
    -0x1.827d5cf8c68c5p-57,
    0x1.425b0a5029c81p-55,
    0x1.15ac786ccf4b2p-56,
    -0x1.97c1b47337c77p-58,
    0x1.46ca5e0e432d0p-55};

// 2^(j / 64) for j = 0..63 as hi + lo (80-digit reference), the table of the
// exponential's reduction.
constexpr double kExp2Hi[64] = {
    0x1.0000000000000p+0,
    0x1.02c9a3e778061p+0,
    0x1.059b0d3158574p+0,
    0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0,
    0x1.0e3ec32d3d1a2p+0,
    0x1.11301d0125b51p+0,
    0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0,
    0x1.1a35beb6fcb75p+0,
    0x1.1d4873168b9aap+0,
    0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0,
    0x1.26b4565e27cddp+0,
    0x1.29e9df51fdee1p+0,
    0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0,
    0x1.33c08b26416ffp+0,
    0x1.371a7373aa9cbp+0,
    0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0,
    0x1.4160a21f72e2ap+0,
    0x1.44e086061892dp+0,
    0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0,
    0x1.4f9b2769d2ca7p+0,
    0x1.5342b569d4f82p+0,
    0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0,
    0x1.5e76f15ad2148p+0,
    0x1.6247eb03a5585p+0,
    0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0,
    0x1.6dfb23c651a2fp+0,
    0x1.71f75e8ec5f74p+0,
    0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0,
    0x1.7e2f336cf4e62p+0,
    0x1.82589994cce13p+0,
    0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0,
    0x1.8f1ae99157736p+0,
    0x1.93737b0cdc5e5p+0,
    0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0,
    0x1.a0c667b5de565p+0,
    0x1.a5503b23e255dp+0,
    0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0,
    0x1.b33a2b84f15fbp+0,
    0x1.b7f76f2fb5e47p+0,
    0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0,
    0x1.c67f12e57d14bp+0,
    0x1.cb720dcef9069p+0,
    0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0,
    0x1.da9e603db3285p+0,
    0x1.dfc97337b9b5fp+0,
    0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0,
    0x1.efa1bee615a27p+0,
    0x1.f50765b6e4540p+0,
    0x1.fa7c1819e90d8p+0};
constexpr double kExp2Lo[64] = {
    0x0.0p+0,
    -0x1.19083535b085dp-56,
    0x1.d73e2a475b465p-55,
    0x1.186be4bb284ffp-57,
    0x1.8a62e4adc610bp-54,
    0x1.03a1727c57b53p-59,
    -0x1.6c51039449b3ap-54,
    -0x1.32fbf9af1369ep-54,
    -0x1.19041b9d78a76p-55,
    0x1.e5b4c7b4968e4p-55,
    0x1.e016e00a2643cp-54,
    0x1.dc775814a8495p-55,
    0x1.9b07eb6c70573p-54,
    0x1.2bd339940e9d9p-55,
    0x1.612e8afad1255p-55,
    0x1.0024754db41d5p-54,
    0x1.6f46ad23182e4p-55,
    0x1.32721843659a6p-54,
    -0x1.63aeabf42eae2p-54,
    -0x1.5e436d661f5e3p-56,
    0x1.ada0911f09ebcp-55,
    -0x1.ef3691c309278p-58,
    0x1.89b7a04ef80d0p-59,
    0x1.3c1a3b69062f0p-56,
    0x1.d4397afec42e2p-56,
    -0x1.4b309d25957e3p-54,
    -0x1.07abe1db13cadp-55,
    0x1.9bb2c011d93adp-54,
    0x1.6324c054647adp-54,
    0x1.ba6f93080e65ep-54,
    -0x1.383c17e40b497p-54,
    -0x1.bb60987591c34p-54,
    -0x1.bdd3413b26456p-54,
    -0x1.bbe3a683c88abp-57,
    -0x1.16e4786887a99p-55,
    -0x1.0245957316dd3p-54,
    -0x1.41577ee04992fp-55,
    0x1.05d02ba15797ep-56,
    -0x1.d4c1dd41532d8p-54,
    -0x1.fc6f89bd4f6bap-54,
    0x1.6e9f156864b27p-54,
    0x1.5cc13a2e3976cp-55,
    -0x1.75fc781b57ebcp-57,
    -0x1.d185b7c1b85d1p-54,
    0x1.c7c46b071f2bep-56,
    -0x1.359495d1cd533p-54,
    -0x1.d2f6edb8d41e1p-54,
    0x1.0fac90ef7fd31p-54,
    0x1.7a1cd345dcc81p-54,
    -0x1.2805e3084d708p-57,
    -0x1.5584f7e54ac3bp-56,
    0x1.23dd07a2d9e84p-55,
    0x1.11065895048ddp-55,
    0x1.2884dff483cadp-54,
    0x1.503cbd1e949dbp-56,
    -0x1.cbc3743797a9cp-54,
    0x1.2ed02d75b3707p-55,
    0x1.c2300696db532p-54,
    -0x1.1a5cd4f184b5cp-54,
    0x1.39e8980a9cc8fp-55,
    -0x1.e9c23179c2893p-54,
    0x1.dc7f486a4b6b0p-54,
    0x1.9d3e12dd8a18bp-54,
    0x1.74853f3a5931ep-55};

// ln(1 + j / 64) for j = 0..64 as hi + lo (80-digit reference), the table of the
// logarithm's reduction.
constexpr double kLogHi[65] = {
    0x0.0p+0,
    0x1.fc0a8b0fc03e4p-7,
    0x1.f829b0e783300p-6,
    0x1.77458f632dcfcp-5,
    0x1.f0a30c01162a6p-5,
    0x1.341d7961bd1d1p-4,
    0x1.6f0d28ae56b4cp-4,
    0x1.a926d3a4ad563p-4,
    0x1.e27076e2af2e6p-4,
    0x1.0d77e7cd08e59p-3,
    0x1.29552f81ff523p-3,
    0x1.44d2b6ccb7d1ep-3,
    0x1.5ff3070a793d4p-3,
    0x1.7ab890210d909p-3,
    0x1.9525a9cf456b4p-3,
    0x1.af3c94e80bff3p-3,
    0x1.c8ff7c79a9a22p-3,
    0x1.e27076e2af2e6p-3,
    0x1.fb9186d5e3e2bp-3,
    0x1.0a324e27390e3p-2,
    0x1.1675cababa60ep-2,
    0x1.22941fbcf7966p-2,
    0x1.2e8e2bae11d31p-2,
    0x1.3a64c556945eap-2,
    0x1.4618bc21c5ec2p-2,
    0x1.51aad872df82dp-2,
    0x1.5d1bdbf5809cap-2,
    0x1.686c81e9b14afp-2,
    0x1.739d7f6bbd007p-2,
    0x1.7eaf83b82afc3p-2,
    0x1.89a3386c1425bp-2,
    0x1.947941c2116fbp-2,
    0x1.9f323ecbf984cp-2,
    0x1.a9cec9a9a084ap-2,
    0x1.b44f77bcc8f63p-2,
    0x1.beb4d9da71b7cp-2,
    0x1.c8ff7c79a9a22p-2,
    0x1.d32fe7e00ebd5p-2,
    0x1.dd46a04c1c4a1p-2,
    0x1.e744261d68788p-2,
    0x1.f128f5faf06edp-2,
    0x1.faf588f78f31fp-2,
    0x1.02552a5a5d0ffp-1,
    0x1.0723e5c1cdf40p-1,
    0x1.0be72e4252a83p-1,
    0x1.109f39e2d4c97p-1,
    0x1.154c3d2f4d5eap-1,
    0x1.19ee6b467c96fp-1,
    0x1.1e85f5e7040d0p-1,
    0x1.23130d7bebf43p-1,
    0x1.2795e1289b11bp-1,
    0x1.2c0e9ed448e8cp-1,
    0x1.307d7334f10bep-1,
    0x1.34e289d9ce1d3p-1,
    0x1.393e0d3562a1ap-1,
    0x1.3d9026a7156fbp-1,
    0x1.41d8fe84672aep-1,
    0x1.4618bc21c5ec2p-1,
    0x1.4a4f85db03ebbp-1,
    0x1.4e7d811b75bb1p-1,
    0x1.52a2d265bc5abp-1,
    0x1.56bf9d5b3f399p-1,
    0x1.5ad404c359f2dp-1,
    0x1.5ee02a9241675p-1,
    0x1.62e42fefa39efp-1};
constexpr double kLogLo[65] = {
    0x0.0p+0,
    -0x1.83092c59642a1p-62,
    0x1.33e3f04f1ef23p-60,
    0x1.18d3ca87b9296p-59,
    0x1.85f325c5bbacdp-59,
    -0x1.b599f227becbbp-58,
    -0x1.906d99184b992p-58,
    0x1.942f48aa70ea9p-58,
    -0x1.61578001e0162p-60,
    0x1.9a5dc5e9030acp-57,
    0x1.301771c407dbfp-57,
    0x1.9f4f6543e1f88p-57,
    -0x1.bc60efafc6f6ep-58,
    0x1.be36b2d6a0608p-59,
    0x1.d904c1d4e2e26p-57,
    -0x1.398cff3641985p-58,
    -0x1.4f689f8434012p-57,
    -0x1.61578001e0162p-59,
    -0x1.caaae64f21acbp-57,
    0x1.7dcfde8061c03p-56,
    0x1.ce63eab883717p-61,
    -0x1.76f5eb09628afp-56,
    -0x1.8f4cdb95ebdf9p-56,
    -0x1.c68651945f97cp-57,
    0x1.f42decdeccf1dp-56,
    0x1.3927ac19f55e3p-59,
    0x1.4236383dc7fe1p-56,
    -0x1.ddea0f7f58e3dp-57,
    -0x1.8c76ceb014b04p-56,
    0x1.92ce979ed2950p-56,
    -0x1.29639dfbbf0fbp-56,
    -0x1.16cc8bae0bbe4p-56,
    -0x1.a92e513217f5cp-59,
    -0x1.cadec02b436afp-56,
    -0x1.cd04495459c78p-56,
    -0x1.0f3c590a887cap-59,
    -0x1.4f689f8434012p-56,
    0x1.877b232fafa37p-56,
    -0x1.0467656d8b892p-56,
    -0x1.c825c90c344b9p-58,
    -0x1.328df13bb38c3p-56,
    -0x1.328260d8abca0p-57,
    -0x1.cb1cb51408c00p-56,
    0x1.395e58e2445bbp-55,
    -0x1.259da11330801p-55,
    -0x1.0e09b27a4373ap-60,
    -0x1.59c33171a6876p-55,
    -0x1.9d1a11443f10cp-56,
    0x1.ef62cd2f9f1e3p-56,
    -0x1.f48725e374d6ep-55,
    -0x1.487c0c246978ep-57,
    -0x1.1a158f3917586p-55,
    0x1.fb590a1f566dap-57,
    0x1.6eb92d885ce4fp-57,
    -0x1.58eef67f2483ap-55,
    -0x1.6fef670bd4b62p-55,
    0x1.9192f30bd1806p-55,
    0x1.f42decdeccf1dp-55,
    0x1.13dfa3d3761b6p-60,
    -0x1.8d3d9ea6e9ea9p-55,
    -0x1.1883750ea4d0ap-57,
    0x1.0471885cd8ff3p-55,
    -0x1.35955683f7196p-59,
    0x1.c358257f49082p-55,
    0x1.abc9e3b39803fp-56};
constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;
constexpr double kLn2Lo = 0x1.ef35793c76730p-45;

constexpr double kHalfPiHi = 0x1.921fb54442d18p+0;
constexpr double kHalfPiLo = 0x1.1a62633145c07p-54;

// Arguments whose magnitude lies outside [2^-500, 2^500] (and NaN, inf) go to
// the C library: the double-double steps below could underflow or overflow.
constexpr double kFastMin = 0x1p-500;
constexpr double kFastMax = 0x1p500;
// Bound on the relative error of the double-double result.
constexpr double kErrorBound = 0x1p-62;
// The C library's arctangents, sines and cosines are not always correctly
// rounded: their error reaches about 0.522 units in the last place (measured
// over millions of arguments: 0.5205 for atan, 0.5219 for atan2, 0.5154 for
// sin, 0.5155 for cos), so where the exact value lies within 0.022 units of a
// rounding midpoint they may round the other way.
// Results that close to a midpoint are left to the C library itself, which
// keeps every result identical to it.
constexpr double kMidpointMargin = 1.0 / 32.0;

// Near its argument's end the C library is closer still, so narrower margins
// (at least twice its largest error beyond half a unit, measured over 32
// million arguments per range) leave fewer results to it. The arccosine of
// 1 - m reaches 0.5214 units for m up to 1/16, 0.5074 for m < 2^-6 and
// 0.5018 for m < 2^-12 (the nearly parallel normals of smooth terrain);
// the exponential of -m reaches 0.507 units for m up to 0.5625 (6 million
// arguments across [-700, 700] stay within it too), 0.5039 for m < 2^-7 and
// 0.5011 for m < 2^-10.
inline double acos_margin_near_one(double m) {
    return m < 0x1p-12 ? 1.0 / 256.0 : m < 0x1p-6 ? 1.0 / 64.0 : kMidpointMargin;
}
inline double exp_margin(double magnitude) {
    return magnitude < 0x1p-10 ? 1.0 / 256.0 : magnitude < 0x1p-7 ? 1.0 / 128.0 : 1.0 / 64.0;
}

// Accepts `v` (an approximation with error term `lo` and relative error at
// most kErrorBound) when the exact value lies at least `margin` of a unit in
// the last place away from the rounding midpoints around it; half the
// gap to the next double towards zero is the narrower side.
inline bool provably_rounded(double v, double lo, double margin = kMidpointMargin) {
    const double magnitude = std::fabs(v);
    const double below = std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) - 1);
    return std::fabs(lo) + kErrorBound * magnitude < (0.5 - margin) * (magnitude - below);
}

// base + sign * atan(r) for r = rh + rl in [0, 1] given in double-double, as
// the nearest double, with a flag telling whether that double is provably the
// C library's value (see kMidpointMargin). Callers reduce their arguments to
// this form with base 0, pi/2 or pi and sign +1 or -1.
//
// r is written as c + the rest, c = k/64 the nearest table point, and
// atan(r) = atan(c) + atan(t) with t = (r - c) / (1 + r c), |t| <= 1/128,
// whose series needs terms up to t^11 for 2^-84 truncation error.
//
// Written without branches so that the cell loops vectorise: callers compute
// both sides of every choice and select one.
inline double atan_reduced(double rh, double rl, double base_hi, double base_lo, double sign, bool& exact) {
    // Round to the nearest multiple of 1/64 (ties to even) by the 1.5 * 2^52
    // shift, which also leaves the table index in the low bits (an integer
    // read of those bits vectorises where a float-to-int conversion does not).
    const double shifted = rh * 64.0 + 0x1.8p52;
    const double c = (shifted - 0x1.8p52) * 0x1p-6;
    // The bound keeps the index inside the table for any argument, NaN too.
    const std::uint64_t k = std::min<std::uint64_t>(std::bit_cast<std::uint64_t>(shifted) & 127, 64);

    // numerator r - c: rh - c is exact (Sterbenz), rl is added in double-double
    const DoubleDouble num = two_sum(rh - c, rl);
    // denominator 1 + r c, with the product rh * c split exactly by an fma
    const double ph = rh * c;
    const double pl = std::fma(rh, c, -ph) + rl * c;
    const double dh = 1.0 + ph;
    const double dl = ((1.0 - dh) + ph) + pl;
    // t = num / den in double-double. Divisions dominate the cost of this
    // function, so th is taken from the reciprocal: it need not be rounded
    // correctly, since tl recovers the exact remainder by an fma.
    const double inv_dh = 1.0 / dh;
    const double th = num.hi * inv_dh;
    const double tl = ((std::fma(-th, dh, num.hi) + num.lo) - th * dl) * inv_dh;

    const double t2 = th * th;
    const double series =
        t2 * (-0x1.5555555555555p-2 +
              t2 * (0x1.999999999999ap-3 + t2 * (-0x1.2492492492492p-3 + t2 * (0x1.c71c71c71c71cp-4 +
                                                                                t2 * -0x1.745d1745d1746p-4))));
    const double tail = th * series;  // atan(t) - t

    const DoubleDouble head = two_sum(kAtanHi[k], th);
    const double low = ((kAtanLo[k] + tl) + tail) + head.lo;
    // With a zero base the first sum is exact, so one formula serves all cases.
    const DoubleDouble sum = two_sum(base_hi, sign * head.hi);
    const DoubleDouble y = two_sum(sum.hi, (base_lo + sign * low) + sum.lo);

    exact = provably_rounded(y.hi, y.lo);
    return y.hi;
}

// Reduction of sine and cosine arguments: x = n pi/2 + r with |r| <= pi/4,
// pi/2 split in three parts so that n * kPio2A is exact for |n| < 2^20 and
// r carries about 2^-100 absolute error.
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kPio2A = 0x1.921fb54400000p+0;
constexpr double kPio2B = 0x1.0b4611a600000p-34;
constexpr double kPio2C = 0x1.3198a2e037073p-69;
// Below this |r| the absolute error of the reduction is no longer small
// against the result; such lanes, and |x| above kSinCosMax, go to the C library.
constexpr double kReducedMin = 0x1p-30;
constexpr double kSinCosMax = 0x1p20;

// sin and cos of x as nearest doubles, each with its acceptance flag (see
// provably_rounded); garbage, flagged, outside the fast range.
//
// After the reduction r = c + d with c = j/64 the nearest table point and
// |d| <= 1/128:  sin r = sin c cos d + cos c sin d,
//                cos r = cos c cos d - sin c sin d,
// with cos d - 1 and sin d - d from short series (truncation below 2^-70).
inline void sincos_core(double x, double& sin_x, bool& sin_ok, double& cos_x, bool& cos_ok) {
    const double shifted = x * kTwoOverPi + 0x1.8p52;
    const double n = shifted - 0x1.8p52;
    const double r1 = x - n * kPio2A;                                          // exact
    const double pb = n * kPio2B;
    const double pb_err = std::fma(n, kPio2B, -pb);
    const DoubleDouble rs = two_sum(r1, -pb);
    const DoubleDouble r = two_sum(rs.hi, (rs.lo - pb_err) - n * kPio2C);

    // Table point by the rounding shift on |r| (the index stays in range for
    // any input); its sign carries over to sin c.
    const double ar = std::fabs(r.hi);
    const double shifted_j = ar * 64.0 + 0x1.8p52;
    const std::uint64_t j = std::min<std::uint64_t>(std::bit_cast<std::uint64_t>(shifted_j) & 127, 52);
    const double c = std::copysign((shifted_j - 0x1.8p52) * 0x1p-6, r.hi);
    const double sign = std::copysign(1.0, r.hi);
    const double sc_hi = sign * kSinHi[j], sc_lo = sign * kSinLo[j];
    const double cc_hi = kCosHi[j], cc_lo = kCosLo[j];

    const double dh = r.hi - c;  // exact (Sterbenz)
    const double dl = r.lo;
    const double d2 = dh * dh;
    // cos d - 1, with the first-order effect of dl on -d^2/2
    const double cos_d_m1 =
        d2 * (-0.5 + d2 * (0x1.5555555555555p-5 + d2 * (-0x1.6c16c16c16c17p-10 + d2 * 0x1.a01a01a01a01ap-16))) -
        dh * dl;
    // sin d - d
    const double sin_d_tail =
        dh * d2 * (-0x1.5555555555555p-3 + d2 * (0x1.1111111111111p-7 + d2 * (-0x1.a01a01a01a01ap-13 +
                                                                              d2 * 0x1.71de3a556c734p-19)));

    // sin r = sc + cc * dh + [sc (cos d - 1) + cc (dl + sin d - d) + ...]
    const double p = cc_hi * dh;
    const double p_err = std::fma(cc_hi, dh, -p);
    const DoubleDouble sin_head = two_sum(sc_hi, p);
    const double sin_low =
        ((((sin_head.lo + p_err) + sc_lo) + sc_hi * cos_d_m1) + cc_hi * (dl + sin_d_tail)) + cc_lo * dh;
    const DoubleDouble sin_r = two_sum(sin_head.hi, sin_low);
    // cos r = cc - sc * dh + [cc (cos d - 1) - sc (dl + sin d - d) - ...]
    const double m = sc_hi * dh;
    const double m_err = std::fma(sc_hi, dh, -m);
    const DoubleDouble cos_head = two_sum(cc_hi, -m);
    const double cos_low =
        ((((cos_head.lo - m_err) + cc_lo) + cc_hi * cos_d_m1) - sc_hi * (dl + sin_d_tail)) - sc_lo * dh;
    const DoubleDouble cos_r = two_sum(cos_head.hi, cos_low);

    const bool fast = (std::fabs(x) <= kSinCosMax) & (ar >= kReducedMin);
    const bool sin_r_ok = fast & provably_rounded(sin_r.hi, sin_r.lo);
    const bool cos_r_ok = fast & provably_rounded(cos_r.hi, cos_r.lo);
    // Quadrants n mod 4 = 0..3: sin x = sin r, cos r, -sin r, -cos r and
    // cos x = cos r, -sin r, -cos r, sin r. The quadrant is taken as
    // q = n - 4 round(n/4) in {-2, ..., 2} and tested with floating-point
    // comparisons only (integer-to-flag conversions do not vectorise).
    const double q = n - 4.0 * ((n * 0.25 + 0x1.8p52) - 0x1.8p52);
    const bool odd = std::fabs(q) == 1.0;
    const double sin_sign = (q < -0.5) | (q > 1.5) ? -1.0 : 1.0;
    const double cos_sign = (q > 0.5) | (q < -1.5) ? -1.0 : 1.0;
    sin_x = sin_sign * (odd ? cos_r.hi : sin_r.hi);
    // Flags are selected as numbers: a selection between flags does not vectorise.
    const double sin_r_flag = sin_r_ok ? 1.0 : 0.0, cos_r_flag = cos_r_ok ? 1.0 : 0.0;
    sin_ok = (odd ? cos_r_flag : sin_r_flag) != 0.0;
    cos_x = cos_sign * (odd ? sin_r.hi : cos_r.hi);
    cos_ok = (odd ? sin_r_flag : cos_r_flag) != 0.0;
}

// The value of a constant, hidden from the optimiser. Where the compiler knows
// a lane can only take a few constant values it replaces the arithmetic by a
// table lookup, which then keeps the loop from vectorising.
inline double opaque(double v) {
    asm("" : "+x"(v));
    return v;
}

inline bool in_fast_range(double magnitude) { return (magnitude >= kFastMin) & (magnitude <= kFastMax); }

// The vector blocks below are always-inline loops, compiled once per
// instruction set (IsaVariants) and chosen by this processor. Lanes outside
// the fast range compute garbage that the caller redoes with the C library.
[[gnu::always_inline]] inline void atan_block(
    const double* __restrict x, double* __restrict out, std::uint64_t* __restrict exact, std::size_t n) {
    const double half_pi_hi = opaque(kHalfPiHi), half_pi_lo = opaque(kHalfPiLo);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        // |x| <= 1 is reduced already; above, atan(|x|) = pi/2 - atan(1/|x|).
        const double ax = std::fabs(x[i]);
        const bool inverted = ax > 1.0;
        const double recip = 1.0 / ax;
        const double recip_lo = -std::fma(recip, ax, -1.0) * recip;  // 1/ax = recip + recip_lo to 2^-105
        const double quarter_turns = inverted ? 1.0 : 0.0;
        bool ok = false;
        const double y = atan_reduced(inverted ? recip : ax, inverted ? recip_lo : 0.0, quarter_turns * half_pi_hi,
                                      quarter_turns * half_pi_lo, 1.0 - 2.0 * quarter_turns, ok);
        out[i] = std::copysign(y, x[i]);
        exact[i] = in_fast_range(ax) & ok;
    }
}

[[gnu::always_inline]] inline void atan2_block(
    const double* __restrict y, const double* __restrict x, double* __restrict out,
    std::uint64_t* __restrict exact, std::size_t n) {
    const double half_pi_hi = opaque(kHalfPiHi), half_pi_lo = opaque(kHalfPiLo);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        // With the smaller magnitude over the larger, r is in [0, 1]:
        //   |y| <= |x|, x > 0:  atan(r)         |y| > |x|, x > 0:  pi/2 - atan(r)
        //   |y| <= |x|, x < 0:  pi - atan(r)    |y| > |x|, x < 0:  pi/2 + atan(r)
        // and the sign of y is that of the result.
        const double ay = std::fabs(y[i]);
        const double ax = std::fabs(x[i]);
        const bool steep = ay > ax;
        const bool west = x[i] < 0.0;
        const double num = steep ? ax : ay;
        const double den = steep ? ay : ax;
        const double inv_den = 1.0 / den;
        const double rh = num * inv_den;
        const double rl = -std::fma(rh, den, -num) * inv_den;  // num/den = rh + rl to 2^-104
        // base = quarter_turns * pi/2 (exact: a scaling by 0, 1 or 2); the
        // arithmetic form vectorises where nested selections do not.
        const double quarter_turns =
            static_cast<double>(static_cast<int>(steep) + 2 * static_cast<int>(west & !steep));
        const double sign = (steep ^ west) ? -1.0 : 1.0;
        bool ok = false;
        const double angle =
            atan_reduced(rh, rl, quarter_turns * half_pi_hi, quarter_turns * half_pi_lo, sign, ok);
        out[i] = std::copysign(angle, y[i]);
        exact[i] = in_fast_range(ay) & in_fast_range(ax) & (rh >= kFastMin) & ok;
    }
}

// Sines and/or cosines of x (the outputs not wanted may be null). Compiled
// once per function: a run-time choice inside the loop keeps it from
// vectorising.
template <bool Sine, bool Cosine>
[[gnu::always_inline]] inline void sin_cos_loop(const double* __restrict x, double* __restrict sin_out,
                                                std::uint64_t* __restrict sin_exact, double* __restrict cos_out,
                                                std::uint64_t* __restrict cos_exact, std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        double s, c;
        bool s_ok, c_ok;
        sincos_core(x[i], s, s_ok, c, c_ok);
        if constexpr (Sine) {
            sin_out[i] = s;
            sin_exact[i] = s_ok;
        }
        if constexpr (Cosine) {
            cos_out[i] = c;
            cos_exact[i] = c_ok;
        }
    }
}

[[gnu::always_inline]] inline void sin_block(
    const double* __restrict x, double* __restrict out, std::uint64_t* __restrict exact, std::size_t n) {
    sin_cos_loop<true, false>(x, out, exact, nullptr, nullptr, n);
}

[[gnu::always_inline]] inline void cos_block(
    const double* __restrict x, double* __restrict out, std::uint64_t* __restrict exact, std::size_t n) {
    sin_cos_loop<false, true>(x, nullptr, nullptr, out, exact, n);
}

[[gnu::always_inline]] inline void sincos_block(
    const double* __restrict x, double* __restrict sin_out, std::uint64_t* __restrict sin_exact,
    double* __restrict cos_out, std::uint64_t* __restrict cos_exact, std::size_t n) {
    sin_cos_loop<true, true>(x, sin_out, sin_exact, cos_out, cos_exact, n);
}

// exp(x) as the nearest double with its acceptance flag, for |x| <= 700.
// x = k ln2/64 + r with |r| <= ln2/128: ln2/64 is split in a 36-bit head,
// whose products with |k| < 2^16 are exact, and a 53-bit tail, so r carries
// about 2^-79 absolute error. exp(x) = 2^(k div 64) 2^((k mod 64)/64) exp(r),
// with exp(r) - 1 - r from a series in double (truncation below 2^-74).
constexpr double kInvLn2Over64 = 0x1.71547652b82fep+6;
constexpr double kLn2Over64Hi = 0x1.62e42fefa0000p-7;
constexpr double kLn2Over64Lo = 0x1.cf79abc9e3b3ap-46;
constexpr double kExpMax = 700.0;

[[gnu::always_inline]] inline double exp_lane(double v, double lo_part, bool& exact) {
    const double shifted = v * kInvLn2Over64 + 0x1.8p52;
    const double k = shifted - 0x1.8p52;
    // The low 52 bits of `shifted` hold 2^51 + k: the table index k mod 64
    // and, shifted down, 2^45 + (k div 64) for the power of two.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(shifted) & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t j = bits & 63;
    const std::uint64_t scale_bits = (((bits >> 6) - (std::uint64_t{1} << 45)) + 1023) << 52;
    const double r1 = v - k * kLn2Over64Hi;  // exact
    const double p = k * lo_part;
    const double p_err = std::fma(k, lo_part, -p);
    const DoubleDouble r = two_sum(r1, -p);
    const double rh = r.hi, rl = r.lo - p_err;
    const double series =
        rh * rh *
        (0.5 + rh * (0x1.5555555555555p-3 +
                     rh * (0x1.5555555555555p-5 +
                           rh * (0x1.1111111111111p-7 + rh * (0x1.6c16c16c16c17p-10 + rh * 0x1.a01a01a01a01ap-13)))));
    // exp(r) = 1 + rh + (rl + series), as a double-double
    const DoubleDouble one_plus = two_sum(1.0, rh);
    const DoubleDouble e = fast_two_sum(one_plus.hi, one_plus.lo + (rl + series));
    // times 2^(j/64)
    const double th = kExp2Hi[j], tl = kExp2Lo[j];
    const double ph = th * e.hi;
    const double pl = std::fma(th, e.hi, -ph) + (th * e.lo + tl * e.hi);
    const DoubleDouble y = fast_two_sum(ph, pl);
    const double scale = std::bit_cast<double>(scale_bits);
    exact = (std::fabs(v) <= kExpMax) & provably_rounded(y.hi, y.lo, exp_margin(std::fabs(v)));
    return y.hi * scale;
}

[[gnu::always_inline]] inline void exp_block(
    const double* __restrict x, double* __restrict out, std::uint64_t* __restrict exact, std::size_t n) {
    const double lo_part = opaque(kLn2Over64Lo);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        bool ok = false;
        out[i] = exp_lane(x[i], lo_part, ok);
        exact[i] = ok;
    }
}

// exp_lane for arguments small enough that their reduction leaves them whole
// (k = 0: |v| at most about ln2/128, the table's first point 1, no power of
// two): the same series and sums without the table, so the same bits and the
// same acceptance. Near-parallel normals give such arguments almost always.
[[gnu::always_inline]] inline bool reduces_to_itself(double v) {
    return (v * kInvLn2Over64 + 0x1.8p52) - 0x1.8p52 == 0.0;
}

[[gnu::always_inline]] inline void exp_small_block(
    const double* __restrict x, double* __restrict out, std::uint64_t* __restrict exact, std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        const double series =
            v * v *
            (0.5 + v * (0x1.5555555555555p-3 +
                        v * (0x1.5555555555555p-5 +
                             v * (0x1.1111111111111p-7 + v * (0x1.6c16c16c16c17p-10 + v * 0x1.a01a01a01a01ap-13)))));
        const DoubleDouble one_plus = two_sum(1.0, v);
        const DoubleDouble e = fast_two_sum(one_plus.hi, one_plus.lo + series);
        out[i] = e.hi;
        exact[i] = provably_rounded(e.hi, e.lo, exp_margin(std::fabs(v)));
    }
}

// acos(x) as the nearest double with its acceptance flag, for
// 2^-500 <= |x| <= 1, through the arctangent of a ratio at most 1:
//   |x| >= 1/sqrt(2):  acos x = atan(s / |x|)        or pi - atan(s / |x|)
//   |x| <  1/sqrt(2):  acos x = pi/2 - atan(|x| / s) or pi/2 + atan(|x| / s)
// (the first form for x > 0), with s = sqrt(1 - x^2) in double-double: from
// (1 - |x|)(1 + |x|) for |x| >= 1/2, where 1 - |x| is exact, else 1 - x^2.
[[gnu::always_inline]] inline void acos_block(
    const double* __restrict x, double* __restrict out, std::uint64_t* __restrict exact, std::size_t n) {
    const double half_pi_hi = opaque(kHalfPiHi), half_pi_lo = opaque(kHalfPiLo);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(x[i]);
        // 1 - a^2 as dh + dl, both ways, then the one whose rounding is harmless
        const double om = 1.0 - a;  // exact for a >= 1/2
        const DoubleDouble op = two_sum(1.0, a);
        const double fh = om * op.hi;
        const double fl = std::fma(om, op.hi, -fh) + om * op.lo;
        const double sq = a * a;
        const double sq_err = std::fma(a, a, -sq);
        const DoubleDouble g = two_sum(1.0, -sq);
        const bool far = a >= 0.5;
        const double dh = far ? fh : g.hi;
        const double dl = far ? fl : g.lo - sq_err;
        // s = sqrt(dh + dl). One division serves both reciprocals, 1/s and
        // 1/a: neither quotient below need be correctly rounded, since each
        // correction term recovers its exact remainder by an fma.
        const double sh = std::sqrt(dh);
        const double inv_both = 1.0 / (sh * a);
        const double inv_sh = a * inv_both, inv_a = sh * inv_both;
        const double sl = (std::fma(-sh, sh, dh) + dl) * (0.5 * inv_sh);
        // the ratio of the smaller to the larger of s and a
        const bool steep = a >= 0x1.6a09e667f3bcdp-1;  // 1/sqrt(2): s <= a
        const double num_h = steep ? sh : a, num_l = steep ? sl : 0.0;
        const double den_h = steep ? a : sh, den_l = steep ? 0.0 : sl;
        const double inv_den = steep ? inv_a : inv_sh;
        const double rh = num_h * inv_den;
        const double rl = ((std::fma(-rh, den_h, num_h) + num_l) - rh * den_l) * inv_den;
        // base and sign: steep, x > 0: 0 + atan; steep, x < 0: pi - atan;
        // else x >= 0: pi/2 - atan; x < 0: pi/2 + atan
        const bool negative = x[i] < 0.0;
        const double quarter_turns = steep ? (negative ? 2.0 : 0.0) : 1.0;
        const double sign = (steep == negative) ? -1.0 : 1.0;
        bool ok = false;
        const double y =
            atan_reduced(rh, rl, quarter_turns * half_pi_hi, quarter_turns * half_pi_lo, sign, ok);
        // acos(1) = +0 and acos(-1) = pi rounded, as the C library gives them.
        const bool end = a == 1.0;
        out[i] = end ? (negative ? 2.0 * half_pi_hi : 0.0) : y;
        exact[i] = end | ((a >= kFastMin) & (a < 1.0) & (rh >= kFastMin) & ok);
    }
}

// acos(x) for 15/16 <= x <= 1 (the angles between nearly parallel unit
// vectors), as the nearest double with its acceptance flag, by a shorter road
// than acos_block: acos x = 2 asin(s), s = sqrt(t), t = (1 - x) / 2, which is
// exact and at most 1/32. asin(s) = s (1 + t/6 + t^2 Q(t)), the series to t^11
// (truncation below 2^-66); s and t/6 are carried in double-double, the rest
// is below 2^-13 of the result and needs only double.
constexpr double kNearOne = 15.0 / 16.0;

constexpr double kSixthHi = 0x1.5555555555555p-3;
constexpr double kSixthLo = 0x1.5555555555555p-57;

[[gnu::always_inline]] inline double acos_near_one_lane(double v, double sixth_lo, bool& exact) {
    const double t = (1.0 - v) * 0.5;
    const double sh = std::sqrt(t);
    // s = sh + sl: sh is rounded correctly, so |sl| <= 2^-53 sh and a float
    // reciprocal (relative error below 2^-22) leaves sl's error below 2^-75 s.
    const double half_inv = static_cast<double>(0.5f / static_cast<float>(sh));
    const double sl = std::fma(-sh, sh, t) * half_inv;
    const double ph = t * kSixthHi;                          // t / 6 = ph + pl
    const double pl = std::fma(t, kSixthHi, -ph) + t * sixth_lo;
    const double q =
        0x1.3333333333333p-4 +
        t * (0x1.6db6db6db6db7p-5 +
             t * (0x1.f1c71c71c71c7p-6 +
                  t * (0x1.6e8ba2e8ba2e9p-6 +
                       t * (0x1.1c4ec4ec4ec4fp-6 +
                            t * (0x1.c99999999999ap-7 +
                                 t * (0x1.7a87878787878p-7 +
                                      t * (0x1.3fde50d79435ep-7 +
                                           t * (0x1.12ef3cf3cf3cfp-7 + t * 0x1.df3bd37a6f4dfp-8))))))));
    const double small = pl + (t * t) * q;
    // asin(s) = sh + sh ph + (sh small + sl (1 + ph)), sh ph split exactly
    const double mh = sh * ph;
    const double ml = std::fma(sh, ph, -mh);
    const DoubleDouble head = fast_two_sum(sh, mh);
    const DoubleDouble y = fast_two_sum(head.hi, head.lo + (ml + (sh * small + (sl + sl * ph))));
    // acos(1) = +0, as the C library gives it.
    exact = (v == 1.0) | ((v >= kNearOne) & (v < 1.0) & provably_rounded(y.hi, y.lo, acos_margin_near_one(t + t)));
    return v == 1.0 ? 0.0 : 2.0 * y.hi;
}

[[gnu::always_inline]] inline void acos_near_one_block(
    const double* __restrict x, double* __restrict out, std::uint64_t* __restrict exact, std::size_t n) {
    const double sixth_lo = opaque(kSixthLo);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        bool ok = false;
        out[i] = acos_near_one_lane(x[i], sixth_lo, ok);
        exact[i] = ok;
    }
}

// log(x) as the nearest double with its acceptance flag, for 1 <= x < 2^1000
// (the arguments of the log transform: one plus a magnitude). x = 2^e m with
// m in [1, 2), m = c (1 + r) with c = 1 + j/64 the nearest table point and
// |r| <= 1/128 in double-double: log x = e ln2 + log c + log(1 + r), every
// part non-negative but r, so nothing cancels; log(1 + r) - r from a series
// in double (truncation below 2^-70).
constexpr double kLogMax = 0x1p1000;

[[gnu::always_inline]] inline void log_block(
    const double* __restrict x, double* __restrict out, std::uint64_t* __restrict exact, std::size_t n) {
    const double ln2_lo = opaque(kLn2Lo);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
        // The exponent as a double by the 2^52 shift (no integer conversion).
        const double e = (std::bit_cast<double>((bits >> 52) | 0x4330000000000000ULL) - 0x1p52) - 1023.0;
        const double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL);
        const double shifted = (m - 1.0) * 64.0 + 0x1.8p52;
        const double c = 1.0 + (shifted - 0x1.8p52) * 0x1p-6;
        const std::uint64_t j = std::min<std::uint64_t>(std::bit_cast<std::uint64_t>(shifted) & 127, 64);
        const double d = m - c;  // exact (Sterbenz)
        const double inv_c = 1.0 / c;
        const double rh = d * inv_c;
        const double rl = std::fma(-rh, c, d) * inv_c;  // d / c = rh + rl to about 2^-105
        const double tail =
            rh * rh *
            (-0.5 + rh * (0x1.5555555555555p-2 +
                          rh * (-0.25 + rh * (0x1.999999999999ap-3 +
                                              rh * (-0x1.5555555555555p-3 +
                                                    rh * (0x1.2492492492492p-3 + rh * (-0.125 + rh * 0x1.c71c71c71c71cp-4)))))));
        const DoubleDouble head = two_sum(e * kLn2Hi, kLogHi[j]);  // e * kLn2Hi is exact
        const DoubleDouble sum = two_sum(head.hi, rh);
        const double low = ((head.lo + sum.lo) + (e * ln2_lo + kLogLo[j])) + (rl + tail);
        const DoubleDouble y = fast_two_sum(sum.hi, low);
        out[i] = y.hi;
        exact[i] = (v >= 1.0) & (v < kLogMax) & provably_rounded(y.hi, y.lo);
    }
}

constexpr std::size_t kPiece = 256;

// Elementwise driver: runs the vector block on a stack copy of each piece of
// input (so that `out` may alias an input), then redoes the lanes the block
// could not prove with the C library's function.
template <std::size_t Arity, class Block, class Slow>
void elementwise(const std::array<std::span<const double>, Arity>& in, std::span<double> out, Block block,
                 Slow slow) {
    double copy[Arity][kPiece];
    std::uint64_t exact[kPiece];  // as wide as a double: narrower flags would multiply the vector width
    for (std::size_t start = 0; start < out.size(); start += kPiece) {
        const std::size_t n = std::min(kPiece, out.size() - start);
        for (std::size_t a = 0; a < Arity; ++a) std::copy_n(in[a].data() + start, n, copy[a]);
        if constexpr (Arity == 1)
            block(copy[0], out.data() + start, exact, n);
        else
            block(copy[0], copy[1], out.data() + start, exact, n);
        for (std::size_t i = 0; i < n; ++i) {
            if (exact[i]) continue;
            if constexpr (Arity == 1)
                out[start + i] = slow(copy[0][i]);
            else
                out[start + i] = slow(copy[0][i], copy[1][i]);
        }
    }
}

// Redoes, with `slow(i)`, the lanes of a piece whose flag is 0: the flags of
// 64 lanes at a time become one bit mask (a vector reduction), whose few set
// bits are then visited.
template <class Slow>
[[gnu::always_inline]] inline void redo_unproven(const std::uint64_t* exact, std::size_t n, Slow slow) {
    for (std::size_t g = 0; g < n; g += 64) {
        const std::size_t m = std::min<std::size_t>(64, n - g);
        std::uint64_t unproven = 0;
#pragma omp simd reduction(| : unproven)
        for (std::size_t j = 0; j < m; ++j) unproven |= (exact[g + j] ^ 1) << j;
        for (; unproven != 0; unproven &= unproven - 1) slow(g + static_cast<std::size_t>(std::countr_zero(unproven)));
    }
}

// One piece of acos_gaussian_each (at most kPiece values; `out` may be `x`):
// the angles by the shorter road where every argument lies near one, the
// lanes they could not prove by the C library; then the exponents and their
// Gaussians (without the exponential's table where every exponent is that
// small), and the lanes not proven by the C library's exponential.
[[gnu::always_inline]] inline void acos_gaussian_piece(const double* x, double* out, std::size_t n, double limit,
                                                       double scale, double beyond) {
    double copy[kPiece], angle[kPiece], gauss[kPiece], value[kPiece];
    std::uint64_t exact[kPiece];
    std::copy_n(x, n, copy);
    std::uint64_t far = 0;
#pragma omp simd reduction(+ : far)
    for (std::size_t i = 0; i < n; ++i) far += copy[i] >= kNearOne ? 0 : 1;
    if (far == 0)
        acos_near_one_block(copy, angle, exact, n);
    else
        acos_block(copy, angle, exact, n);
    redo_unproven(exact, n, [&](std::size_t i) { angle[i] = std::acos(copy[i]); });
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) gauss[i] = -(angle[i] * angle[i]) / scale;
    std::uint64_t large = 0;
#pragma omp simd reduction(+ : large)
    for (std::size_t i = 0; i < n; ++i) large += reduces_to_itself(gauss[i]) ? 0 : 1;
    if (large == 0)
        exp_small_block(gauss, value, exact, n);
    else
        exp_block(gauss, value, exact, n);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        const bool outside = angle[i] > limit;
        out[i] = outside ? beyond : value[i];
        exact[i] = outside ? 1 : exact[i];
    }
    redo_unproven(exact, n, [&](std::size_t i) { out[i] = std::exp(gauss[i]); });
}

}  // namespace

void atan_each(std::span<const double> x, std::span<double> out) {
    elementwise<1>({x}, out, IsaVariants<atan_block>::pick(), [](double v) { return std::atan(v); });
}

void atan2_each(std::span<const double> y, std::span<const double> x, std::span<double> out) {
    elementwise<2>({y, x}, out, IsaVariants<atan2_block>::pick(), [](double a, double b) { return std::atan2(a, b); });
}

void sin_each(std::span<const double> x, std::span<double> out) {
    elementwise<1>({x}, out, IsaVariants<sin_block>::pick(), [](double v) { return std::sin(v); });
}

void cos_each(std::span<const double> x, std::span<double> out) {
    elementwise<1>({x}, out, IsaVariants<cos_block>::pick(), [](double v) { return std::cos(v); });
}

void log_each(std::span<const double> x, std::span<double> out) {
    elementwise<1>({x}, out, IsaVariants<log_block>::pick(), [](double v) { return std::log(v); });
}

void acos_gaussian_each(std::span<const double> x, double limit, double scale, double beyond,
                        std::span<double> out) {
    const auto piece = IsaVariants<acos_gaussian_piece>::pick();
    for (std::size_t start = 0; start < out.size(); start += kPiece)
        piece(x.data() + start, out.data() + start, std::min(kPiece, out.size() - start), limit, scale, beyond);
}

void sincos_each(std::span<const double> x, std::span<double> sin_out, std::span<double> cos_out) {
    double copy[kPiece];
    std::uint64_t sin_exact[kPiece], cos_exact[kPiece];
    const auto sincos_block_here = IsaVariants<sincos_block>::pick();
    for (std::size_t start = 0; start < x.size(); start += kPiece) {
        const std::size_t n = std::min(kPiece, x.size() - start);
        std::copy_n(x.data() + start, n, copy);
        double* s = sin_out.data() + start;
        double* c = cos_out.data() + start;
        sincos_block_here(copy, s, sin_exact, c, cos_exact, n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!sin_exact[i]) s[i] = std::sin(copy[i]);
            if (!cos_exact[i]) c[i] = std::cos(copy[i]);
        }
    }
}

}  // namespace velmora::core
